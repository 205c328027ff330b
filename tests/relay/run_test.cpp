/*
 * Tests relay::Run's failure paths and shutdown. Listening on a taken address or a malformed one
 * must fail with a "cannot listen on" error. A later route that fails must close the routes
 * already bound, and OnReady must not be called. Cancelling must close every connection and abort
 * pending dials, with one thread or with several. Every relay socket must be close-on-exec, and
 * IsAddrInUse must find EADDRINUSE through a chain of wrapped errors. Most tests start Run through
 * RunningRelay, read the real ports from Bound(), and end with Stop, which cancels the context and
 * returns Run's status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/relay.h"
#include "running_relay.h"
#include "support/descriptors.h"
#include "support/loopback.h"

namespace talmora::relay {
namespace {

using namespace nettest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Run, SecondRunOnTheSameAddressFailsWithAddressInUse) {
  EchoServer echo;
  // Port 0 lets the system pick a free port; Bound() gives the address actually taken, which the
  // second Run then asks for again.
  RunningRelay first(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}});
  ASSERT_TRUE(first.Ready());
  const std::string taken = first.Bound().at(0);

  bool readyCalled = false;
  // Run is called directly on the test thread, not through RunningRelay, because it is expected to
  // return at once with the listen error rather than wait on the context.
  core::Status second = relay::Run(core::Context::Background(),
                                   Config{.Routes = {{taken, echo.Addr()}},
                                          .OnReady = [&](const auto&) { readyCalled = true; }});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("cannot listen on " + taken + ": "));
  EXPECT_TRUE(IsAddrInUse(second.error()));
  EXPECT_FALSE(readyCalled);
  // The failed second Run must leave the first relay running, so stopping it still returns
  // success.
  EXPECT_TRUE(first.Stop());
}

TEST(Run, SecondRouteFailingClosesTheFirstListenerAndNeverCallsOnReady) {
  asio::io_context io;
  // A plain acceptor holds this port so that the second route's bind fails with EADDRINUSE.
  tcp::acceptor taken(io, Endpoint(FreeAddr()));
  const std::string takenAddr = Text(taken.local_endpoint());
  // The first route uses a different loopback address, so binding it again afterwards can fail
  // only if Run left its listener open. The upstream is never dialled because no client connects.
  const std::string firstAddr = FreeAddr("127.77.7.2");

  bool readyCalled = false;
  core::Status st =
      relay::Run(core::Context::Background(),
                 Config{.Routes = {{firstAddr, "127.0.0.1:9"}, {takenAddr, "127.0.0.1:9"}},
                        .OnReady = [&](const auto&) { readyCalled = true; }});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), StartsWith("cannot listen on " + takenAddr + ": "));
  EXPECT_TRUE(IsAddrInUse(st.error()));
  EXPECT_FALSE(readyCalled);

  tcp::acceptor again(io);
  again.open(tcp::v4());
  asio::error_code ec;
  // The error_code overload reports a failed bind in ec instead of throwing, so the expectation
  // below can name the leaked listener.
  again.bind(Endpoint(firstAddr), ec);
  EXPECT_FALSE(ec) << "the first route's listener was left open: " << ec.message();
}

// With no routes, Run reports ready with an empty list and then blocks until the context is
// cancelled by Stop.
TEST(Run, NoRoutesCallsOnReadyWithAnEmptyListAndWaitsForTheContext) {
  RunningRelay relay(Config{});
  ASSERT_TRUE(relay.Ready());
  EXPECT_TRUE(relay.Bound().empty());
  EXPECT_TRUE(relay.Stop());
}

TEST(Run, ListenFailuresThatAreNotATakenAddress) {
  struct Case {
    std::string listen;
    std::string why;
  };
  // Each address fails before any bind could hit a taken port: no port, a port above 65535, and an
  // address this host does not own. The upstream "x:1" is never used.
  const Case cases[] = {
      {"127.0.0.1", "missing port"},
      {"127.0.0.1:99999", "port out of range"},
      {"192.0.2.1:0", "not a local address"},
  };
  for (const Case& c : cases) {
    core::Status st =
        relay::Run(core::Context::Background(), Config{.Routes = {{c.listen, "x:1"}}});
    ASSERT_FALSE(st) << c.why;
    EXPECT_THAT(st.error().Message(), StartsWith("cannot listen on " + c.listen + ": ")) << c.why;
    EXPECT_FALSE(IsAddrInUse(st.error())) << c.why;
  }
}

TEST(Run, ListeningIsLoggedPerRouteWithItsBoundAddress) {
  LogCapture logs;
  // Two routes on different loopback addresses. The upstreams are only logged, never dialled,
  // since no client connects.
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", "a.invalid:1"}, {"127.77.7.3:0", "b:2"}},
                            .Logger = logs.Logger()});
  ASSERT_TRUE(relay.Ready());
  ASSERT_EQ(relay.Bound().size(), 2u);
  // The test polls rather than checking at once, so the log lines need not be written before
  // OnReady fires.
  ASSERT_TRUE(Eventually([&] { return logs.Count("listening") == 2; }));
  const auto lines = logs.With("listening");
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("level=INFO msg=listening listen=" +
                                                   relay.Bound()[0] + " upstream=a.invalid:1")));
  EXPECT_THAT(lines,
              ::testing::Contains(HasSubstr("listen=" + relay.Bound()[1] + " upstream=b:2")));
  EXPECT_TRUE(relay.Stop());
}

// Connections are spread over the relay's threads; shutdown must reach every thread.
TEST(Run, CancelClosesEveryConnectionAndEachLogsDisconnected) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    EchoServer echo;
    LogCapture logs;
    Active active;
    RunningRelay relay(
        Config{.Routes = {{"127.0.0.1:0", echo.Addr()}, {"127.0.0.1:0", echo.Addr()}},
               .Logger = logs.Logger(),
               .Active = &active,
               .Threads = threads});
    ASSERT_TRUE(relay.Ready());
    std::vector<std::unique_ptr<Client>> clients;
    // Seven clients alternate between the two routes (i % 2), giving four on the first and three
    // on the second. Each echo round trip proves its connection was accepted and dialled before
    // Active is counted.
    for (int i = 0; i < 7; ++i) {
      clients.push_back(std::make_unique<Client>(relay.Bound()[i % 2]));
      clients.back()->Send("ping");
      EXPECT_EQ(clients.back()->Read(4), "ping");
    }
    EXPECT_EQ(active.Count(), 7);

    // Stop returns only after Run has returned, so the log, Active and the client sockets can be
    // checked right away.
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(logs.Count("disconnected"), 7u);
    EXPECT_EQ(active.Count(), 0);
    // An empty ReadToEnd means the relay closed the client side, so the client saw end of stream
    // without further data.
    for (auto& c : clients) EXPECT_EQ(c->ReadToEnd(), "");
    EXPECT_TRUE(Eventually([&] { return echo.Live() == 0; }));
  }
}

// A game or browser started while the relay runs must not keep its sockets: the listener,
// each accepted connection and each upstream connection are close-on-exec.
TEST(Run, EverySocketOfTheRelayIsCloseOnExec) {
  EchoServer echo;
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}});
  ASSERT_TRUE(relay.Ready());
  Client client(relay.Bound()[0]);
  client.Send("ping");
  ASSERT_EQ(client.Read(4), "ping");  // accepted and dialled by now
  // The test, the relay and the echo server share this process, so the sockets are told apart by
  // port. A local port equal to the relay's is either the listener or an accepted socket,
  // depending on state. A remote port equal to the echo server's is the relay's dialled upstream.
  const auto relayPort = static_cast<uint16_t>(Endpoint(relay.Bound()[0]).port());
  const auto echoPort = static_cast<uint16_t>(Endpoint(echo.Addr()).port());
  int listeners = 0, accepted = 0, dialled = 0;
  for (const testing::TcpSocket& s : testing::TcpSockets()) {
    if (s.localPort == relayPort) {
      (s.state == testing::tcpListen ? listeners : accepted)++;
    } else if (s.remotePort == echoPort) {
      ++dialled;
    } else {
      continue;  // the test's own client and the echo server's side
    }
    EXPECT_TRUE(testing::IsCloseOnExec(s.fd))
        << "socket " << s.localPort << " -> " << s.remotePort << " state " << s.state;
  }
  // Exactly one socket of each kind must have been found, so the close-on-exec checks above
  // covered all three.
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(dialled, 1);
}

TEST(Run, CancelAbortsADialInProgressWithoutAWarning) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    BlackHole hole;
    LogCapture logs;
    Active active;
    // BlackHole never completes a connect, and the dial timeout is an hour, so only cancellation
    // can end these dials.
    RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", hole.Addr()}},
                              .DialTimeout = std::chrono::hours(1),
                              .Logger = logs.Logger(),
                              .Active = &active,
                              .Threads = threads});
    std::vector<std::unique_ptr<Client>> clients;
    // One client per thread, so that with three threads more than one dial can be pending when
    // Stop runs.
    for (int i = 0; i < threads; ++i) {
      clients.push_back(std::make_unique<Client>(relay.Bound().at(0)));
    }
    // Active counts a connection while its upstream dial is still pending.
    ASSERT_TRUE(Eventually([&] { return active.Count() == threads; }));
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(active.Count(), 0);
    for (auto& c : clients) EXPECT_EQ(c->ReadToEnd(), "");
    // A dial ended by cancellation must not be logged as a failed dial.
    EXPECT_EQ(logs.Count("upstream dial failed"), 0u);
  }
}

TEST(IsAddrInUse, LooksForTheCodeAlongTheChain) {
  struct Case {
    std::optional<core::Error> err;
    bool want;
  };
  const core::Error inUse = core::OsError("bind", "x", EADDRINUSE);
  // The message text alone does not count, only the error code. The code is found through one or
  // two levels of Errorf wrapping, and a different code gives false.
  const Case cases[] = {
      {core::Error::New("address already in use"), false},
      {inUse, true},
      {core::Errorf("cannot listen on {}: {}", "x", inUse), true},
      {core::Errorf("outer: {}", core::Errorf("inner: {}", inUse)), true},
      {core::OsError("connect", "x", ECONNREFUSED), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAddrInUse(*c.err), c.want) << c.err->Message();
}

}  // namespace
}  // namespace talmora::relay
