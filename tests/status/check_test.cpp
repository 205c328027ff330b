#include "status/check.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/descriptors.h"
#include "support/loopback.h"

namespace talmora::status {
namespace {

using namespace nettest;

TEST(Check, OnlineOnlyWhenTheServerAccepts) {
  asio::io_context io;
  tcp::acceptor open(io, Endpoint(FreeAddr()));
  BlackHole hole;
  struct Case {
    std::string addr;
    State want;
  };
  const Case cases[] = {
      {Text(open.local_endpoint()), Online},
      {FreeAddr(), Offline},                  // nothing listens: refused
      {"status-test.invalid:5999", Offline},  // no such host
      {hole.Addr(), Offline},                 // never answers: the time limit ends it
      {"127.0.0.1", Offline},                 // no port
      {"127.0.0.1:99999", Offline},           // no such port
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(core::Context::Background(), c.addr, std::chrono::milliseconds(200)), c.want)
        << c.addr;
  }
}

// A game or browser started during a probe must not inherit its socket.
TEST(Check, TheProbesSocketIsCloseOnExec) {
  BlackHole hole;  // the probe's connect hangs there, so its socket can be looked at
  const auto port = static_cast<uint16_t>(Endpoint(hole.Addr()).port());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread probe([&, ctx = ctx] { (void)Check(ctx, hole.Addr(), std::chrono::seconds(60)); });
  std::optional<testing::TcpSocket> connecting;
  ASSERT_TRUE(Eventually([&] {
    for (const testing::TcpSocket& s : testing::TcpSockets()) {
      if (s.remotePort == port && s.state == testing::tcpSynSent) connecting = s;
    }
    return connecting.has_value();
  }));
  EXPECT_TRUE(testing::IsCloseOnExec(connecting->fd));
  cancel();
}

TEST(Check, SendsNothingAndClosesAtOnce) {
  asio::io_context io;
  tcp::acceptor server(io, Endpoint(FreeAddr()));
  ASSERT_EQ(
      Check(core::Context::Background(), Text(server.local_endpoint()), std::chrono::seconds(5)),
      Online);
  tcp::socket probe = server.accept();
  std::string got;
  asio::error_code ec;
  asio::read(probe, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "");
}

TEST(Check, AnEndedContextGivesOffline) {
  asio::io_context io;
  tcp::acceptor open(io, Endpoint(FreeAddr()));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_EQ(Check(ctx, Text(open.local_endpoint()), std::chrono::seconds(5)), Offline);
}

}  // namespace
}  // namespace talmora::status
