// A read-only zip archive. One ZipArchive may be used by one thread at a time; open one
// per thread to read entries in parallel, each through its own descriptor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmora::patcher {

// What the archive's central directory says about one entry.
struct rawEntry {
  uint64_t index = 0;
  std::string name;
  int64_t size = 0;         // uncompressed size from the header
  uint8_t opsys = 0;        // system that made the entry ("version made by", high byte)
  uint32_t attributes = 0;  // external attributes
};

class ZipEntryReader {
 public:
  virtual ~ZipEntryReader() = default;
  // Bytes read into `buf`; 0 at the end. A checksum or length mismatch against the
  // header is an error when the end is reached.
  [[nodiscard]] virtual core::Expected<size_t> Read(std::span<char> buf) = 0;
};

// How much of the archive Open checks: the central directory only, or also every entry's
// local header against it (a read and a date conversion per entry).
enum class ZipCheck { Directory, Consistency };

class ZipArchive {
 public:
  virtual ~ZipArchive() = default;
  // The error text is the zip reader's own.
  [[nodiscard]] static core::Expected<std::unique_ptr<ZipArchive>> Open(
      const std::string& path, ZipCheck check = ZipCheck::Consistency);
  // Every entry in directory order.
  [[nodiscard]] virtual core::Expected<std::vector<rawEntry>> Entries() = 0;
  [[nodiscard]] virtual core::Expected<std::unique_ptr<ZipEntryReader>> OpenEntry(
      uint64_t index) = 0;
};

}  // namespace talmora::patcher
