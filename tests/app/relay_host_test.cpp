#include "app/relay_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/loopback.h"

namespace talmora::app {
namespace {

using namespace nettest;
using ::testing::HasSubstr;

// Log messages that LogCapture counts to tell which way Ensure went.
constexpr const char* started = "relay started in-process";
constexpr const char* inUse = "relay ports in use, assuming another relay is serving";

// A run function that becomes ready at once and then waits for its context, counting calls.
struct FakeRun {
  // A shared counter, so the lambda handed to the host and the test's FakeRun read the same count
  // even after Func's result is copied.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  RelayHost::RunFunc Func() const {
    // Captures the shared_ptr by value, so the returned function stays valid even after the
    // FakeRun is gone.
    return [calls = calls](const core::Context& ctx, relay::Config cfg) -> core::Status {
      ++*calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen any race
      // Reports ready at once so Ensure can return, then blocks until Stop cancels ctx, the way a
      // real relay keeps running.
      cfg.OnReady({});
      ctx.Wait();
      return {};
    };
  }
};

TEST(GameRoutes, ListenOnTheGameAddressAndForwardToTheSamePorts) {
  struct Case {
    std::string host;
    std::vector<relay::Route> want;
  };
  const Case cases[] = {
      {"game.example",
       {{"127.77.7.1:5999", "game.example:5999"}, {"127.77.7.1:13333", "game.example:13333"}}},
      {"2001:db8::7",
       {{"127.77.7.1:5999", "[2001:db8::7]:5999"}, {"127.77.7.1:13333", "[2001:db8::7]:13333"}}},
  };
  for (const Case& c : cases) {
    const auto got = GameRoutes(c.host);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Listen, c.want[i].Listen);
      EXPECT_EQ(got[i].Upstream, c.want[i].Upstream);
    }
  }
}

TEST(RelayHost, EnsureStartsTheRelayOnceAndStopClosesEverything) {
  EchoServer echo;
  LogCapture logs;
  const std::string listen = FreeAddr("127.77.7.5");
  // The second route's upstream is never dialed here. The relay still starts with it, because
  // upstreams are only contacted when a client connects.
  auto host =
      NewRelayHost(logs.Logger(), {{listen, echo.Addr()}, {FreeAddr("127.77.7.5"), "x.invalid:1"}});
  EXPECT_EQ(host->Active().Count(), 0);
  EXPECT_FALSE(host->Owned());

  ASSERT_TRUE(host->Ensure());
  // The second Ensure starts nothing new, as the single "started" log line shows.
  ASSERT_TRUE(host->Ensure());
  EXPECT_TRUE(host->Owned());
  EXPECT_EQ(logs.Count(started), 1u);

  Client client(listen);
  client.Send("via host");
  EXPECT_EQ(client.Read(8), "via host");
  // The open client is counted as one active connection until Stop.
  EXPECT_EQ(host->Active().Count(), 1);

  host->Stop();
  // An empty read to end means the relay side closed the connection.
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_TRUE(Eventually([&] { return host->Active().Count() == 0; }));
  // After Stop the listen address must refuse connections, so the listener is really closed and
  // not just idle.
  EXPECT_TRUE(Eventually([&] {
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(Endpoint(listen), ec);
    return ec == asio::error::connection_refused;
  }));
  host->Stop();  // again: nothing more happens
}

TEST(RelayHost, ConcurrentEnsureCallsStartOneRelay) {
  LogCapture logs;
  FakeRun fake;
  auto host = NewRelayHost(logs.Logger(), {}, fake.Func());
  std::vector<std::future<core::Status>> calls;
  // Eight Ensure calls race, and the fake's 5 ms sleep keeps the first start in flight while the
  // others arrive; only one run may happen.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return host->Ensure(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(*fake.calls, 1);
  EXPECT_EQ(logs.Count(started), 1u);
  EXPECT_TRUE(host->Owned());
}

TEST(RelayHost, ATakenPortIsNoErrorAndEachEnsureTriesAgain) {
  asio::io_context io;
  // Holds a port so that one of the host's two routes cannot listen.
  tcp::acceptor taken(io, Endpoint(FreeAddr("127.77.7.6")));
  LogCapture logs;
  // The first route is free and only the second is taken, yet the whole start counts as "in use"
  // and nothing is owned.
  auto host = NewRelayHost(logs.Logger(), {{FreeAddr("127.77.7.6"), "127.0.0.1:9"},
                                           {Text(taken.local_endpoint()), "127.0.0.1:9"}});
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_TRUE(host->Ensure());
    EXPECT_FALSE(host->Owned());
    // The count grows by one on each attempt, so the in-use outcome is not cached and each Ensure
    // retries.
    ASSERT_EQ(logs.Count(inUse), attempt);
    EXPECT_THAT(logs.With(inUse).back(), HasSubstr("level=INFO"));
    EXPECT_THAT(logs.With(inUse).back(), HasSubstr("err=\"cannot listen on "));
  }
  EXPECT_EQ(logs.Count(started), 0u);
}

TEST(RelayHost, OtherStartFailuresReachTheCallerUnchanged) {
  const core::Error boom = core::Error::New("cannot listen on x: boom");
  int calls = 0;
  LogCapture logs;
  // A failure that is not a port conflict must come back as the identical error, with neither log
  // message written.
  auto host = NewRelayHost(logs.Logger(), {}, [&](const core::Context&, relay::Config) {
    ++calls;
    return core::Status(core::Fail(boom));
  });
  for (int attempt = 1; attempt <= 2; ++attempt) {
    core::Status st = host->Ensure();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), boom);
    EXPECT_EQ(calls, attempt);
  }
  EXPECT_FALSE(host->Owned());
  EXPECT_EQ(logs.Count(started) + logs.Count(inUse), 0u);
}

TEST(RelayHost, StopBeforeAnyEnsureDoesNothingVisible) {
  FakeRun fake;
  auto host = NewRelayHost(core::Logger(), {}, fake.Func());
  host->Stop();
  host->Stop();
  EXPECT_EQ(*fake.calls, 0);
  EXPECT_EQ(host->Active().Count(), 0);
  EXPECT_FALSE(host->Owned());
}

// The launcher's own addresses; skipped when something else on this machine holds them.
TEST(RelayHost, LauncherRoutesOnTheirRealAddresses) {
  asio::io_context io;
  asio::error_code ec;
  // Held in a unique_ptr so the test can free the port halfway through by resetting it.
  auto gamePort = std::make_unique<tcp::acceptor>(io);
  gamePort->open(tcp::v4());
  gamePort->bind(Endpoint("127.77.7.1:5999"), ec);
  if (ec) GTEST_SKIP() << "127.77.7.1:5999 is not free here: " << ec.message();
  gamePort->listen();

  LogCapture logs;
  auto host = NewRelayHost(logs.Logger());
  EXPECT_TRUE(host->Ensure());  // 5999 taken by "another relay"
  EXPECT_FALSE(host->Owned());
  EXPECT_EQ(logs.Count(inUse), 1u);

  gamePort.reset();
  EXPECT_TRUE(host->Ensure());  // the game server host need not resolve to start
  if (!host->Owned()) GTEST_SKIP() << "127.77.7.1:13333 is not free here";
  EXPECT_EQ(logs.Count(started), 1u);
  for (const char* game : {"127.77.7.1:5999", "127.77.7.1:13333"}) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(Endpoint(game), ec);
    EXPECT_FALSE(ec) << game << ": " << ec.message();
  }
}

}  // namespace
}  // namespace talmora::app
