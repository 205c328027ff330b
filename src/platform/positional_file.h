// A file written at explicit offsets, so several threads can fill disjoint ranges of it
// through one descriptor. WriteAt may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/internal/unique_fd.h"

namespace talmora::platform {

class PositionalFile {
 public:
  // Opens for reading and writing, creating the file (0644) when missing.
  [[nodiscard]] static core::Expected<PositionalFile> Open(const std::string& path);
  PositionalFile(PositionalFile&& other) noexcept = default;
  PositionalFile& operator=(PositionalFile&& other) noexcept = default;
  ~PositionalFile() = default;

  // Extends or cuts the file to exactly `size` bytes. Extending leaves a hole: the bytes
  // take no space on the drive until they are written.
  [[nodiscard]] core::Status Truncate(int64_t size);
  // Gives the first `size` bytes real space on the drive (a hole is filled; the length
  // grows when it is shorter), so that writing them later cannot fail for want of space.
  // Fails with the system's "no space" error when the drive cannot hold them.
  [[nodiscard]] core::Status Allocate(int64_t size);
  // Writes all of `data` at `offset`.
  [[nodiscard]] core::Status WriteAt(std::string_view data, int64_t offset);

 private:
  PositionalFile(uniqueFd fd, std::string path) : fd(std::move(fd)), path(std::move(path)) {}
  uniqueFd fd;
  std::string path;
};

}  // namespace talmora::platform
