#include <unistd.h>

#include "platform/unique_fd.h"

namespace talmora::platform {

void uniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace talmora::platform
