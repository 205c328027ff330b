/*
 * Closes a held descriptor, ignoring the result, then keeps the replacement.
 */
#include <unistd.h>

#include "platform/internal/unique_fd.h"

namespace talmora::platform {

void uniqueFd::reset(int replacement) noexcept {
  if (fd >= 0) ::close(fd);
  fd = replacement;
}

}  // namespace talmora::platform
