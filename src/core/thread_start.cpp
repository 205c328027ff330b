#include "core/thread_start.h"

#include <atomic>

namespace talmora::core {
namespace {

// Starts left before the one that fails; -1 when none is to fail.
std::atomic<int> startsBeforeFailure{-1};

}  // namespace

void detail::beforeThreadStart() {
  int left = startsBeforeFailure.load();
  while (left >= 0) {
    if (startsBeforeFailure.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return;
    }
  }
}

void FailThreadStartAfter(int successes) {
  startsBeforeFailure.store(successes < 0 ? -1 : successes);
}

}  // namespace talmora::core
