#include "relay/active.h"

#include <optional>

namespace talmora::relay {

bool Active::WaitIdle(const core::Context& ctx, std::chrono::nanoseconds grace,
                      std::chrono::nanoseconds poll) const {
  std::optional<core::Clock::time_point> idleSince;
  // Polls on a fixed schedule, like a ticker, so a slow wake-up does not stretch the period.
  auto next = core::Clock::now();
  while (true) {
    const auto now = core::Clock::now();
    if (Count() > 0) {
      idleSince.reset();
    } else {
      if (!idleSince) idleSince = now;
      if (now - *idleSince >= grace) return true;
    }
    next += poll;
    if (next < now) next = now + poll;
    if (ctx.WaitFor(next - now)) return false;
  }
}

}  // namespace talmora::relay
