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

}  // namespace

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
