// The one owner of an open file descriptor inside the platform layer: the file classes hold
// one instead of each writing its own move and close. Not for other modules.
#pragma once

#include <utility>

namespace talmora::platform {

class uniqueFd {
 public:
  uniqueFd() = default;
  explicit uniqueFd(int fd) : fd(fd) {}
  uniqueFd(uniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  uniqueFd& operator=(uniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  ~uniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd; }
  // Gives up the descriptor without closing it, for a caller that closes it and wants
  // close's error.
  [[nodiscard]] int release() { return std::exchange(fd, -1); }
  // Closes the held descriptor, if any, and holds `fd` instead. Close errors are ignored:
  // whoever needs them calls release and closes the descriptor itself.
  void reset(int fd = -1) noexcept;

 private:
  int fd = -1;
};

}  // namespace talmora::platform
