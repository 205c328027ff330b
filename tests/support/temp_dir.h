// A folder under the system temp folder, removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view relative) const {
    return (path_ / relative).string();
  }
  // Writes `bytes` to `relative`, creating folders on the way; returns the full path.
  std::string Write(std::string_view relative, std::string_view bytes) const;
  [[nodiscard]] std::string Read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace talmora::testing
