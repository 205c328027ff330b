// Starting threads as values: a thread that cannot start (the system has no threads left)
// is an error to return, not an exception that ends the process from a detached thread.
// Every thread of the update engine and the update session starts here, so that a test
// can make one start fail. Safe from any thread.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace talmora::core {

namespace detail {
// Throws std::system_error when a test asked this start to fail.
void beforeThreadStart();
}  // namespace detail

// A started std::jthread running `fn(args...)`, or "cannot start a thread: <reason>".
template <class F, class... Args>
[[nodiscard]] Expected<std::jthread> StartThread(F&& fn, Args&&... args) {
  try {
    detail::beforeThreadStart();
    return std::jthread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return Fail(SystemError("cannot start a thread", e.code()));
  }
}

// Test seam: after `successes` more starts through StartThread, the next one fails as when
// the system has no threads left; later starts succeed again. Negative: no start fails.
void FailThreadStartAfter(int successes);

}  // namespace talmora::core
