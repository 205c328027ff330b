#include "status/poller.h"

namespace talmora::status {

void Poller::Run(const core::Context& ctx) {
  probe(ctx);
  if (Interval <= std::chrono::nanoseconds::zero()) {
    ctx.Wait();
    return;
  }
  auto next = core::Clock::now() + Interval;
  while (true) {
    const auto now = core::Clock::now();
    if (next > now && ctx.WaitFor(next - now)) return;
    if (ctx.Done()) return;
    // This tick is taken; the next is due one period on. Ticks missed during a slow probe
    // fold into this one, as a ticker that keeps at most one waiting tick does.
    next += Interval;
    if (const auto late = core::Clock::now() - next; late >= core::Clock::duration::zero()) {
      next += (late / Interval + 1) * Interval;
    }
    if (Visible && !Visible()) continue;
    probe(ctx);
  }
}

State Poller::Get() const {
  switch (state.load()) {
    case online:
      return Online;
    case offline:
      return Offline;
    default:
      return Checking;
  }
}

void Poller::probe(const core::Context& ctx) {
  state.store(Check(ctx, Addr, Timeout) == Online ? online : offline);
}

}  // namespace talmora::status
