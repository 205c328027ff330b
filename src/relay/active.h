// The count of live relay connections. Connection tasks change it; any thread may read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/context.h"

namespace talmora::relay {

namespace detail {
class counted;
}

// How often WaitIdle looks at the count.
inline constexpr std::chrono::nanoseconds IdlePoll = std::chrono::milliseconds(100);

class Active {
 public:
  // The number of connections accepted and not yet closed.
  [[nodiscard]] int64_t Count() const { return n.load(std::memory_order_relaxed); }

  // True once the count has stayed 0 for `grace`, seen at polls `poll` apart (a connection
  // that opens and closes between two polls is not seen); false when `ctx` ends first.
  // With a count of 0 and a grace of zero or less, true at once.
  [[nodiscard]] bool WaitIdle(const core::Context& ctx, std::chrono::nanoseconds grace,
                              std::chrono::nanoseconds poll = IdlePoll) const;

 private:
  friend class detail::counted;
  void inc() { n.fetch_add(1, std::memory_order_relaxed); }
  void dec() { n.fetch_sub(1, std::memory_order_relaxed); }

  std::atomic<int64_t> n{0};
};

namespace detail {
// Counts one connection for as long as it lives; a null counter counts nothing.
class counted {
 public:
  explicit counted(Active* a) : a(a) {
    if (a) a->inc();
  }
  ~counted() {
    if (a) a->dec();
  }
  counted(const counted&) = delete;
  counted& operator=(const counted&) = delete;

 private:
  Active* a;
};
}  // namespace detail

}  // namespace talmora::relay
