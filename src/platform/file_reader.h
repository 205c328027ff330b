// Sequential reading of a whole file without stdio: stdio's open and close take a
// process-wide lock, which serialises threads that hash many small files. One object per
// thread; distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/internal/unique_fd.h"

namespace talmora::platform {

class FileReader {
 public:
  // Opens `path` for reading. Never blocks on a named pipe or device that has appeared in
  // place of a file; reading such a thing fails instead.
  [[nodiscard]] static core::Expected<FileReader> Open(const std::string& path);

  FileReader(FileReader&& other) noexcept = default;
  FileReader& operator=(FileReader&& other) noexcept = default;
  ~FileReader() = default;

  // Fills `buffer` as far as the file allows; fewer bytes than asked only at the end.
  [[nodiscard]] core::Expected<size_t> Read(std::span<unsigned char> buffer);
  // The same from byte `offset` on (64-bit on every target), leaving the position of Read
  // alone.
  [[nodiscard]] core::Expected<size_t> ReadAt(std::span<unsigned char> buffer, int64_t offset);

 private:
  FileReader(uniqueFd fd, std::string path) : fd(std::move(fd)), path(std::move(path)) {}
  uniqueFd fd;
  std::string path;  // for error messages
};

}  // namespace talmora::platform
