// The one owner of an open file descriptor inside the platform layer: the file classes hold
// one instead of each writing its own move and close. Not for other modules.
#pragma once

#include <utility>

namespace talmora::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const { return fd_; }
  // Gives up the descriptor without closing it, for a caller that closes it and wants
  // close's error.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead. Close errors are ignored:
  // whoever needs them calls Release and closes the descriptor itself.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace talmora::platform
