// Sequential reading of a whole file without stdio: stdio's open and close take a
// process-wide lock, which serialises threads that hash many small files. One object per
// thread; distinct objects are independent.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/error.h"

namespace talmora::platform {

class FileReader {
 public:
  // Opens `path` for reading. Never blocks on a named pipe or device that has appeared in
  // place of a file; reading such a thing fails instead.
  [[nodiscard]] static core::Expected<FileReader> Open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Fills `buffer` as far as the file allows; fewer bytes than asked only at the end.
  [[nodiscard]] core::Expected<size_t> Read(std::span<unsigned char> buffer);

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // for error messages
};

}  // namespace talmora::platform
