// Bad clients, bad upstreams and many connections at once: the relay keeps serving the
// others, leaks no descriptor and counts every connection back out.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

TEST_F(RelayUnderLoad, AThousandSimultaneousConnections) {
  constexpr int n = 1000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 8 * n) {
    if (limit.rlim_max < 8 * n) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
    limit.rlim_cur = 8 * n;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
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

}  // namespace
}  // namespace talmora::relay
