// Runs relay::Run on a thread of its own for a test and stops it again.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "relay/relay.h"

namespace talmora::nettest {

class RunningRelay {
 public:
  // Starts Run and waits until it is ready or has returned.
  explicit RunningRelay(relay::Config cfg) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    std::promise<std::vector<std::string>> ready;
    auto readyFuture = ready.get_future();
    cfg.OnReady = [&ready](const std::vector<std::string>& addrs) { ready.set_value(addrs); };
    std::promise<core::Status> done;
    result = done.get_future();
    thread = std::jthread([ctx, cfg = std::move(cfg), done = std::move(done)]() mutable {
      done.set_value(relay::Run(ctx, std::move(cfg)));
    });
    while (true) {
      if (readyFuture.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        bound = readyFuture.get();
        return;
      }
      if (result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return;
    }
  }
  ~RunningRelay() {
    if (thread.joinable()) (void)Stop();
  }

  [[nodiscard]] bool Ready() const { return bound.has_value(); }
  [[nodiscard]] const std::vector<std::string>& Bound() const { return *bound; }
  // Cancels the context and gives Run's result once Run has returned.
  [[nodiscard]] core::Status Stop() {
    stop();
    thread.join();
    return result.get();
  }
  // Run's result when it returned without becoming ready.
  [[nodiscard]] core::Status Failed() {
    thread.join();
    return result.get();
  }

 private:
  core::CancelFunc stop;
  std::optional<std::vector<std::string>> bound;
  std::future<core::Status> result;
  std::jthread thread;
};

}  // namespace talmora::nettest
