/*
 * Runs the relay until SIGTERM or SIGINT, which a waiter thread turns into cancelling the relay's
 * context.
 */
#include "serve_relay.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "core/context.h"

namespace talmora::bench {

int ServeRelay(std::vector<relay::Route> routes) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Blocked before any thread starts, so new threads inherit the mask and only sigwait receives
  // these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread waiter([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });
  auto st = relay::Run(ctx, relay::Config{.Routes = std::move(routes)});
  if (!st) {
    fmt::print(stderr, "relay: {}\n", st.error().Message());
    // _Exit skips the jthread's join, which would hang while the waiter still sits in sigwait.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace talmora::bench
