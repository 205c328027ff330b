// Builds a zip archive from arbitrary input (names, recorded sizes, the system that made
// each entry and its attributes) and runs the base package's entry checks on what the zip
// reader makes of its central directory. Whatever passes must be safe to unpack: a valid
// relative path that is not protected, a regular file, a size within the limits, and no
// two names equal but for letter case.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "manifest/manifest.h"
#include "patcher/base_extract.h"
#include "patcher/zip_archive.h"
#include "scratch.h"

using namespace talmora;
using namespace talmora::patcher;
namespace fs = std::filesystem;

namespace {

struct generated {
  std::string name;
  uint64_t size = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xffffffff));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// Deflated entries without data: only the headers matter to the checks. A size that does
// not fit 32 bits goes into a ZIP64 extra field, as real archives carry it.
std::string zipBytes(const std::vector<generated>& entries) {
  std::string local, central;
  for (const generated& e : entries) {
    const bool zip64 = e.size >= 0xffffffffu;
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, e.size);
      put64(extra, 0);
    }
    const uint32_t offset = static_cast<uint32_t>(local.size());
    const uint32_t size32 = zip64 ? 0xffffffffu : static_cast<uint32_t>(e.size);
    const uint32_t compressed32 = zip64 ? 0xffffffffu : 0;
    const uint16_t version = zip64 ? 45 : 20;

    put32(local, 0x04034b50);
    put16(local, version);
    put16(local, 0x0800);  // names are UTF-8
    put16(local, 8);       // deflated
    put32(local, 0);       // time and date
    put32(local, 0);       // CRC
    put32(local, compressed32);
    put32(local, size32);
    put16(local, static_cast<uint16_t>(e.name.size()));
    put16(local, static_cast<uint16_t>(extra.size()));
    local += e.name;
    local += extra;

    put32(central, 0x02014b50);
    put16(central, static_cast<uint16_t>(e.opsys << 8 | version));
    put16(central, version);
    put16(central, 0x0800);
    put16(central, 8);
    put32(central, 0);
    put32(central, 0);
    put32(central, compressed32);
    put32(central, size32);
    put16(central, static_cast<uint16_t>(e.name.size()));
    put16(central, static_cast<uint16_t>(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.attributes);
    put32(central, offset);
    central += e.name;
    central += extra;
  }
  std::string out = local + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(entries.size()));
  put16(out, static_cast<uint16_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, static_cast<uint32_t>(local.size()));
  put16(out, 0);
  return out;
}

// Names mostly from path pieces, so that the checks' interesting cases are near at hand.
std::string entryName(FuzzedDataProvider& in) {
  static constexpr const char* pieces[] = {"a",
                                           "B",
                                           "..",
                                           ".",
                                           "/",
                                           "\\",
                                           "C:",
                                           "config.ini",
                                           "Log",
                                           ".talmora",
                                           "x.lnk",
                                           "Talmora.exe",
                                           "TalmoraLauncher.exe",
                                           " ",
                                           "\xc3\x84",
                                           "\xc3\xa4",
                                           "\0",
                                           ":",
                                           "~1",
                                           "CON"};
  std::string name;
  const int count = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeBool()) {
      name += in.ConsumeRandomLengthString(8);
    } else {
      name += pieces[in.ConsumeIntegralInRange<size_t>(0, std::size(pieces) - 1)];
    }
  }
  return name;
}

generated entry(FuzzedDataProvider& in) {
  static constexpr uint8_t systems[] = {0x00, 0x03, 0x0a, 0x0e, 0x13, 0x07};
  generated e;
  e.name = entryName(in);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      e.size = in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
      break;
    case 1:
      e.size = maxEntrySize + in.ConsumeIntegralInRange<int64_t>(-2, 2);
      break;
    case 2:
      e.size = (uint64_t{1} << 63) + in.ConsumeIntegralInRange<uint64_t>(0, 2) - 1;
      break;
    default:
      e.size = in.ConsumeIntegral<uint64_t>();
      break;
  }
  e.opsys = in.ConsumeBool() ? systems[in.ConsumeIntegralInRange<size_t>(0, 5)]
                             : in.ConsumeIntegral<uint8_t>();
  e.attributes = in.ConsumeIntegral<uint32_t>();
  return e;
}

bool regularFile(const rawEntry& e) {
  if (e.opsys == 0x03 || e.opsys == 0x13) {
    const uint32_t type = (e.attributes >> 16) & 0170000;
    return type == 0 || type == 0100000;
  }
  if (e.opsys == 0x00 || e.opsys == 0x0a || e.opsys == 0x0e) return (e.attributes & 0x10) == 0;
  return true;
}

// What every accepted list promises.
void checkAccepted(const std::vector<rawEntry>& raw, const std::vector<zipEntry>& files) {
  std::unordered_set<std::string> names;
  int64_t total = 0;
  for (const zipEntry& f : files) {
    if (f.f >= raw.size()) std::abort();
    const rawEntry& r = raw[f.f];
    if (r.name != f.rel || r.size != f.size || !regularFile(r)) std::abort();
    if (!manifest::ValidPath(f.rel) || manifest::IsProtected(f.rel)) std::abort();
    if (f.size < 0 || f.size > maxEntrySize) std::abort();
    total += f.size;
    if (total > maxTotalSize) std::abort();
    if (!names.insert(core::ToLower(f.rel)).second) std::abort();
  }
  for (const rawEntry& r : raw) {
    // Folder entries are dropped, but only after passing the path rules themselves.
    if (!r.name.empty() && r.name.back() == '/' &&
        !manifest::ValidPath(std::string_view(r.name).substr(0, r.name.size() - 1))) {
      std::abort();
    }
  }
}

const std::string& scratchZip() {
  static const std::string path = [] {
    std::string pattern = (fuzzing::ScratchRoot() / "talmora-fuzz-zip-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    std::atexit([] { std::remove(scratchZip().c_str()); });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<generated> entries;
  const int count = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count; ++i) entries.push_back(entry(in));

  // The checks on the records as given, without a zip reader in between.
  std::vector<rawEntry> direct;
  for (const generated& e : entries) {
    direct.push_back({.index = direct.size(),
                      .name = e.name,
                      .size = static_cast<int64_t>(std::min<uint64_t>(e.size, INT64_MAX)),
                      .opsys = e.opsys,
                      .attributes = e.attributes});
  }
  if (auto files = checkEntries(direct)) checkAccepted(direct, *files);

  // And on what the zip reader makes of the same records written as an archive.
  FILE* out = std::fopen(scratchZip().c_str(), "wb");
  if (out == nullptr) std::abort();
  const std::string bytes = zipBytes(entries);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  auto archive = ZipArchive::Open(scratchZip());
  if (!archive) return 0;
  auto raw = (*archive)->Entries();
  if (!raw) return 0;
  if (auto files = checkEntries(*raw)) checkAccepted(*raw, *files);
  return 0;
}
