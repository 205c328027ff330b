#include "support/zip_builder.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace talmora::testing {

ZipItem ZipItem::Symlink(std::string name, std::string target) {
  ZipItem item{std::move(name), std::move(target)};
  item.attributes = 0120777u << 16;
  return item;
}

ZipItem ZipItem::WindowsFolderFlag(std::string name, std::string data) {
  ZipItem item{std::move(name), std::move(data)};
  item.opsys = 0x0a;  // NTFS
  item.attributes = 0x10;
  return item;
}

void WriteZip(const std::string& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const ZipItem& item : items) {
    zip_int64_t index;
    if (!item.name.empty() && item.name.back() == '/') {
      index = zip_dir_add(za, item.name.substr(0, item.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      index = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index >= 0) {
        zip_set_file_compression(za, index, item.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        zip_file_set_external_attributes(za, index, 0, item.opsys, item.attributes);
      }
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

namespace {

void putLE32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t crc32Of(std::string_view data) {
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

template <class T>
void append(std::string& bytes, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void WriteZip64Entry(const std::string& path, const std::string& name, const std::string& data,
                     uint64_t recordedSize) {
  const uint32_t crc = crc32Of(data);
  std::string extra;  // ZIP64 extended information: uncompressed, then compressed size
  append<uint16_t>(extra, 1);
  append<uint16_t>(extra, 16);
  append<uint64_t>(extra, recordedSize);
  append<uint64_t>(extra, data.size());
  std::string local;
  append<uint32_t>(local, 0x04034b50);
  for (uint16_t v : {45, 0, 0, 0, 0})
    append<uint16_t>(local, v);  // version, flags, method, time, date
  append<uint32_t>(local, crc);
  append<uint32_t>(local, 0xFFFFFFFF);  // sizes in the extra field
  append<uint32_t>(local, 0xFFFFFFFF);
  append<uint16_t>(local, static_cast<uint16_t>(name.size()));
  append<uint16_t>(local, static_cast<uint16_t>(extra.size()));
  local += name + extra + data;
  std::string central;
  append<uint32_t>(central, 0x02014b50);
  append<uint16_t>(central, (3 << 8) | 45);  // made on Unix
  for (uint16_t v : {45, 0, 0, 0, 0}) append<uint16_t>(central, v);
  append<uint32_t>(central, crc);
  append<uint32_t>(central, 0xFFFFFFFF);
  append<uint32_t>(central, 0xFFFFFFFF);
  append<uint16_t>(central, static_cast<uint16_t>(name.size()));
  append<uint16_t>(central, static_cast<uint16_t>(extra.size()));
  for (uint16_t v : {0, 0, 0}) append<uint16_t>(central, v);  // comment, disk, internal attributes
  append<uint32_t>(central, 0100644u << 16);
  append<uint32_t>(central, 0);  // local header offset
  central += name + extra;
  std::string end;
  append<uint32_t>(end, 0x06054b50);
  for (uint16_t v : {0, 0, 1, 1}) append<uint16_t>(end, v);
  append<uint32_t>(end, static_cast<uint32_t>(central.size()));
  append<uint32_t>(end, static_cast<uint32_t>(local.size()));
  append<uint16_t>(end, 0);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string all = local + central + end;
  out.write(all.data(), static_cast<std::streamsize>(all.size()));
}

void PatchRecordedSize(const std::string& path, const std::string& name, uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Local header: signature PK\3\4, uncompressed size at +22, name length at +26, name at +30.
  // Central header: signature PK\1\2, uncompressed size at +24, name length at +28, name at +46.
  struct Header {
    const char* signature;
    size_t sizeAt, nameLenAt, nameAt;
  };
  for (const Header& h : {Header{"PK\3\4", 22, 26, 30}, Header{"PK\1\2", 24, 28, 46}}) {
    for (size_t pos = bytes.find(h.signature); pos != std::string::npos;
         pos = bytes.find(h.signature, pos + 4)) {
      const auto len = static_cast<unsigned char>(bytes[pos + h.nameLenAt]) |
                       static_cast<unsigned char>(bytes[pos + h.nameLenAt + 1]) << 8;
      if (bytes.compare(pos + h.nameAt, len, name) == 0 &&
          static_cast<size_t>(len) == name.size()) {
        putLE32(bytes, pos + h.sizeAt, size);
        break;
      }
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace talmora::testing
