// Builds zip archives for tests with libzip, with control over what the central directory
// records (the system that made an entry, its external attributes, stored or deflated).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talmora::testing {

struct ZipItem {
  std::string name;
  std::string data;
  // Who made the entry and its external attributes; the default is a Unix regular file.
  uint8_t opsys = 3;
  uint32_t attributes = 0100644u << 16;
  bool compress = false;  // stored entries keep their bytes findable for patching

  static ZipItem Symlink(std::string name, std::string target);
  static ZipItem WindowsFolderFlag(std::string name, std::string data);
};

// Writes the archive at `path`; throws std::runtime_error on failure.
void WriteZip(const std::string& path, const std::vector<ZipItem>& items);

// Overwrites the uncompressed size recorded for the first entry named `name`, in both
// its local header and the central directory, leaving the data alone.
void PatchRecordedSize(const std::string& path, const std::string& name, uint32_t size);

// Writes an archive of one stored entry whose headers (ZIP64) record `recordedSize` as its
// uncompressed size, whatever `data` holds: sizes no real file has.
void WriteZip64Entry(const std::string& path, const std::string& name, const std::string& data,
                     uint64_t recordedSize);

}  // namespace talmora::testing
