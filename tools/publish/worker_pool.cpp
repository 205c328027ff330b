#include "tools/publish/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace talmora::publish {

int DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 8u));
}

core::Status ForEachParallel(
    const core::Context& ctx, size_t count, int workers,
    const std::function<core::Status(const core::Context& ctx, size_t i)>& job) {
  auto [inner, cancel] = core::WithCancel(ctx);
  // Jobs are handed out by a shared counter rather than a queue: a worker that never
  // started leaves nothing waiting on it.
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first
  std::optional<core::Error> first;

  auto work = [&, ctx = inner, cancel = cancel] {
    while (!ctx.Done()) {
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto done = job(ctx, i); !done) {
        std::lock_guard lock(mu);
        if (!first && !ctx.Done()) first = done.error();
        cancel();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(workers, 1)), count);
    try {
      for (size_t t = 0; t < n; ++t) threads.emplace_back(work);
    } catch (const std::system_error& e) {
      std::lock_guard lock(mu);
      if (!first) first = core::Errorf("cannot start a worker thread: {}", e.what());
      cancel();
    }
  }  // joins every thread started
  cancel();
  if (first) return core::Fail(*first);
  if (auto err = ctx.Err()) return core::Fail(*err);
  return {};
}

}  // namespace talmora::publish
