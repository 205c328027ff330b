// Bad clients, bad upstreams and many connections at once: the relay keeps serving the
// others, leaks no descriptor and counts every connection back out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "relay/relay.h"
#include "running_relay.h"
#include "support/loopback.h"

namespace talmora::relay {
namespace {

using namespace nettest;

class RelayUnderLoad : public ::testing::Test {
 protected:
  RelayUnderLoad()
      : relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()},
                                {"127.0.0.1:0", FreeAddr()},
                                {"127.0.0.1:0", "relay-test.invalid:5999"}},
                     .DialTimeout = std::chrono::seconds(5),
                     .Logger = logs.Logger(),
                     .Active = &active}) {}

  std::string echoRoute() const { return relay.Bound().at(0); }
  std::string refusedRoute() const { return relay.Bound().at(1); }
  std::string unresolvableRoute() const { return relay.Bound().at(2); }

  // Waits until every relayed connection and every echo connection is gone.
  void settle() {
    ASSERT_TRUE(Eventually([&] { return active.Count() == 0 && echo.Live() == 0; }));
  }

  // A client that still gets its bytes back, whatever the others do.
  void expectServed() {
    Client c(echoRoute());
    c.Send("still served");
    EXPECT_EQ(c.Read(12), "still served");
  }

  EchoServer echo;
  LogCapture logs;
  Active active;
  RunningRelay relay;
};

TEST_F(RelayUnderLoad, BadPeersDisturbNoOneAndLeakNothing) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"silent client",
       [&] {
         Client silent(echoRoute());
         ASSERT_TRUE(Eventually([&] { return echo.Live() >= 1; }));
         expectServed();
       }},
      {"resetting client",
       [&] {
         Client c(echoRoute());
         c.Send("half a mess");
         c.Reset();
         expectServed();
       }},
      {"refusing upstream",
       [&] {
         Client c(refusedRoute());
         EXPECT_EQ(c.ReadToEnd(), "");
         expectServed();
       }},
      {"unresolvable upstream",
       [&] {
         Client c(unresolvableRoute());
         EXPECT_EQ(c.ReadToEnd(), "");
         expectServed();
       }},
      {"half-closing client",
       [&] {
         Client c(echoRoute());
         c.Send("last words");
         c.CloseSend();
         expectServed();
         EXPECT_EQ(c.ReadToEnd(), "last words");
       }},
  };
  auto runAll = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.run();
      settle();
    }
  };
  runAll();  // first round: lazily made resources (the resolver's thread) exist afterwards
  const int fds = OpenDescriptors();
  runAll();
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(active.Count(), 0);
  EXPECT_EQ(logs.Count("copy error"), 0u);
}

// Each relayed connection holds several descriptors (client, relay's two ends, echo):
// raises the soft limit to `want`, or skips when the hard limit is lower.
#define RAISE_DESCRIPTOR_LIMIT_OR_SKIP(want)                            \
  do {                                                                  \
    rlimit limit{};                                                     \
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);                     \
    if (limit.rlim_cur < static_cast<rlim_t>(want)) {                   \
      if (limit.rlim_max < static_cast<rlim_t>(want))                   \
        GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max; \
      limit.rlim_cur = static_cast<rlim_t>(want);                       \
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);                   \
    }                                                                   \
  } while (0)

TEST_F(RelayUnderLoad, AThousandSimultaneousConnections) {
  constexpr int n = 1000;
  RAISE_DESCRIPTOR_LIMIT_OR_SKIP(8 * n);
  expectServed();
  settle();
  const int fds = OpenDescriptors();

  {
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(io);
      clients.back().connect(Endpoint(echoRoute()));
    }
    for (int i = 0; i < n; ++i) asio::write(clients[i], asio::buffer(&i, sizeof i));
    for (int i = 0; i < n; ++i) {
      int back = -1;
      asio::read(clients[i], asio::buffer(&back, sizeof back));
      ASSERT_EQ(back, i);
    }
    EXPECT_EQ(active.Count(), n);
    expectServed();
  }
  settle();
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(logs.Count("disconnected"), static_cast<size_t>(n) + 2);
}

// Peak resident memory of this process (VmHWM), in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A thousand connections at once, of four kinds: echoing both ways, half-closing after
// their bytes came back, resetting, and idle. Afterwards every descriptor and count is
// back where it was.
TEST_F(RelayUnderLoad, AThousandMixedPeersLeaveNothingBehind) {
  constexpr int n = 1000;
  RAISE_DESCRIPTOR_LIMIT_OR_SKIP(8 * n);
  expectServed();
  settle();
  const int fds = OpenDescriptors();
  const long before = peakKiB();
  {
    asio::io_context io;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(io);
      clients.back().connect(Endpoint(echoRoute()));
    }
    ASSERT_TRUE(Eventually([&] { return active.Count() == n; }));
    const std::string payload(4096, 'p');
    for (int i = 0; i < n; i += 4) asio::write(clients[i], asio::buffer(payload));
    for (int i = 1; i < n; i += 4) asio::write(clients[i], asio::buffer(payload));
    for (int i = 2; i < n; i += 4) {
      clients[i].set_option(asio::socket_base::linger(true, 0));
      clients[i].close();  // a reset
    }
    for (int i = 0; i < n; i += 4) {
      std::string back(payload.size(), '\0');
      asio::read(clients[i], asio::buffer(back));
      ASSERT_EQ(back, payload);
    }
    for (int i = 1; i < n; i += 4) {
      clients[i].shutdown(tcp::socket::shutdown_send);
      std::string back;
      asio::error_code ec;
      asio::read(clients[i], asio::dynamic_buffer(back), ec);
      ASSERT_EQ(back, payload) << "the half-closed side still gets its bytes";
    }
    expectServed();
  }  // the rest (echoing and idle) leave with an orderly close
  settle();
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(active.Count(), 0);
  EXPECT_EQ(logs.Count("copy error"), 0u);
  // Printed for the reliability report.
  const long growth = peakKiB() - before;
  EXPECT_LT(growth, 256 * 1024) << "KiB for " << n << " connections";
  std::printf(
      "reliability: relay mixed_connections=%d descriptors_back=%d active_after=%lld "
      "peak_growth_kib=%ld\n",
      n, OpenDescriptors() == fds ? 1 : 0, static_cast<long long>(active.Count()), growth);
}

// A client that sends but never reads, against an upstream that echoes all it gets: the
// relay must stop reading once the client's window is full instead of buffering without
// end, and must still serve everyone else and let go of the pair when the client leaves.
TEST_F(RelayUnderLoad, AClientThatNeverReadsIsNotBufferedWithoutEnd) {
  expectServed();
  settle();
  const int fds = OpenDescriptors();
  {
    Client stuck(echoRoute());
    stuck.Socket().non_blocking(true);
    const std::string block(64 * 1024, 'x');
    int64_t sent = 0;
    // Pushes until the whole chain (client, relay, echo and back) stops taking bytes.
    ASSERT_TRUE(Eventually([&] {
      asio::error_code ec;
      const size_t n = stuck.Socket().write_some(asio::buffer(block), ec);
      if (ec == asio::error::would_block) return true;
      sent += static_cast<int64_t>(n);
      return false;
    }));
    // Socket buffers hold a few megabytes at most; a relay that kept reading would hold all.
    EXPECT_LT(sent, int64_t{64} << 20);
    expectServed();
    stuck.Reset();
  }
  settle();
  EXPECT_EQ(OpenDescriptors(), fds);
  EXPECT_EQ(active.Count(), 0);
}

// Stopping with connections still open ends Run without waiting for the peers: every
// connection is closed from the relay's side.
TEST_F(RelayUnderLoad, StopWithLiveConnectionsClosesThemAll) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<Client>(echoRoute()));
  ASSERT_TRUE(Eventually([&] { return active.Count() == 50; }));
  ASSERT_TRUE(relay.Stop());
  EXPECT_EQ(active.Count(), 0);
  for (auto& c : idle) EXPECT_EQ(c->ReadToEnd(), "");
}

// Run in a child process with a small descriptor limit: the relay runs out of descriptors
// while a client waits to be accepted, and must take it once descriptors are free again.
// The listener used to stop at the first accept failure until the next start. The retries
// go on for a while and reach every loop, none of which may need a descriptor to take one.
TEST(RelayDescriptors, RunningOutOfDescriptorsPausesTheListenerInsteadOfStoppingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    EchoServer echo;
    LogCapture logs;
    Active active;
    RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}},
                              .AcceptBackoff = std::chrono::milliseconds(5),
                              .Logger = logs.Logger(),
                              .Active = &active,
                              .Threads = 3});
    const int open = OpenDescriptors();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open + 32);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    asio::io_context io;
    tcp::socket client(io);
    client.open(tcp::v4());
    // Every descriptor left is taken, so the relay's accept fails with EMFILE.
    std::vector<int> filler;
    for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE) return 11;
    client.connect(Endpoint(relay.Bound().at(0)));  // completed by the kernel's backlog
    if (!Eventually([&] { return logs.Count("accept failed, retrying") >= 1; })) return 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ten retries or so
    for (int fd : filler) close(fd);
    if (!Eventually([&] { return active.Count() == 1; })) return 18;  // taken after all
    asio::write(client, asio::buffer(std::string_view("after EMFILE")));
    std::string back(12, '\0');
    asio::read(client, asio::buffer(back));
    if (back != "after EMFILE") return 13;
    if (logs.Count("accept failed, retrying") != 1) return 14;  // once per run of failures
    if (logs.Count("accept failed, listener stopped") != 0) return 15;
    client.close();
    if (!Eventually([&] { return active.Count() == 0; })) return 16;
    return relay.Stop() ? 0 : 17;
  };
  EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talmora::relay
