/*
 * Tests status::Poller. Get reports Checking until the first probe finishes, and that first probe
 * runs whatever Visible says. Later ticks are skipped while Visible returns false, keeping the
 * last result. Cancelling Run aborts a hanging probe and stores Offline. RunningPoller runs
 * Poller::Run on an async thread with a cancellable context, and its destructor cancels and waits.
 * It is declared after the Poller it runs, so it is destroyed first.
 */
#include "status/poller.h"

#include <gtest/gtest.h>

#include <future>

#include "support/loopback.h"

namespace talmora::status {
namespace {

using namespace nettest;

// Runs a poller on a thread of its own until the test ends it.
class RunningPoller {
 public:
  explicit RunningPoller(Poller& p) {
    auto [c, cancel] = core::WithCancel(core::Context::Background());
    stop = cancel;
    // The poller is captured by reference, so it must outlive this object.
    done = std::async(std::launch::async, [&p, c = c] { p.Run(c); });
  }
  ~RunningPoller() { Stop(); }
  void Stop() {
    stop();
    // The valid check lets Stop run twice, once explicitly and once from the destructor, without
    // calling get on an empty future.
    if (done.valid()) done.get();
  }

 private:
  core::CancelFunc stop;
  std::future<void> done;
};

TEST(Poller, ChecksBeforeTheFirstProbeThenReportsTheServer) {
  for (const bool listening : {true, false}) {
    asio::io_context io;
    auto server = std::make_unique<tcp::acceptor>(io, Endpoint(FreeAddr()));
    Poller p;
    p.Addr = Text(server->local_endpoint());
    p.Timeout = std::chrono::seconds(5);
    // An hour-long interval means only the first probe happens during the test.
    p.Interval = std::chrono::hours(1);
    // Closing the acceptor before Run starts makes the first probe find nothing listening.
    if (!listening) server.reset();
    EXPECT_EQ(p.Get(), Checking);
    RunningPoller running(p);
    ASSERT_TRUE(Eventually([&] { return p.Get() != Checking; }));
    EXPECT_EQ(p.Get(), listening ? Online : Offline);
  }
}

TEST(Poller, HiddenWindowSkipsTicksAndKeepsTheLastResult) {
  asio::io_context io;
  auto server = std::make_unique<tcp::acceptor>(io, Endpoint(FreeAddr()));
  std::atomic<bool> visible{false};
  std::atomic<int> asked{0};
  Poller p;
  p.Addr = Text(server->local_endpoint());
  p.Timeout = std::chrono::seconds(5);
  p.Interval = std::chrono::milliseconds(2);
  p.Visible = [&] {
    ++asked;
    return visible.load();
  };
  RunningPoller running(p);
  ASSERT_TRUE(Eventually([&] { return p.Get() == Online; }));  // the first probe ignores Visible
  server.reset();                                              // any later probe would fail
  const int before = asked.load();
  // Five more Visible calls with no change to Offline show that hidden ticks skip the probe rather
  // than hitting the closed port.
  ASSERT_TRUE(Eventually([&] { return asked.load() >= before + 5; }));
  EXPECT_EQ(p.Get(), Online);

  visible = true;
  EXPECT_TRUE(Eventually([&] { return p.Get() == Offline; }));
}

TEST(Poller, EndingTheContextAbortsAProbeAndStoresOffline) {
  BlackHole hole;
  Poller p;
  p.Addr = hole.Addr();
  p.Timeout = std::chrono::hours(1);
  p.Interval = std::chrono::hours(1);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto run = std::async(std::launch::async, [&p, ctx = ctx] { p.Run(ctx); });
  // The 50 ms wait confirms that Run is held by the hanging probe before the context is cancelled.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(p.Get(), Checking);
  cancel();
  run.get();  // a probe that was not aborted would hold Run for an hour
  EXPECT_EQ(p.Get(), Offline);
}

}  // namespace
}  // namespace talmora::status
