// Where fuzz targets write the files their readers need for every input.
#pragma once

#include <filesystem>
#include <system_error>

namespace talmora::fuzzing {

// Memory-backed when the system has it: the files are written for every input, and a
// disk's flushes would make each run cost milliseconds.
inline std::filesystem::path ScratchRoot() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace talmora::fuzzing
