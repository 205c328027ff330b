/*
 * Tests the relay's data path end to end over loopback. Each test starts a RunningRelay with one
 * route on an ephemeral port, connects a Client, and checks the bytes that come back as well as
 * the log lines the relay writes into LogCapture. The cases cover echoing both ways, failed dials,
 * half-closes in each direction, resets, bulk transfers on parallel connections, and running
 * without a logger or counter. Counts and log lines are polled with Eventually, because the relay
 * finishes a connection on its own threads after the client has seen the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "running_relay.h"
#include "support/loopback.h"

namespace talmora::relay {
namespace {

using namespace nettest;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(Relaying, CopiesBothWaysAndLogsTheConnectionOnceBothEnded) {
  EchoServer echo;
  LogCapture logs;
  Active active;
  RunningRelay relay(
      Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}, .Logger = logs.Logger(), .Active = &active});
  const std::string listen = relay.Bound().at(0);
  Client client(listen);
  const std::string clientAddr = Text(client.Socket().local_endpoint());
  const std::string big(200 * 1024, 'x');  // several copy buffers
  client.Send("hello");
  client.Send(big);
  EXPECT_EQ(client.Read(5), "hello");
  EXPECT_EQ(client.Read(big.size()), big);
  // One relayed connection is counted while both sides are open.
  EXPECT_EQ(active.Count(), 1);
  // After the client's half-close, the client reads end of stream with no further data.
  client.CloseSend();
  EXPECT_EQ(client.ReadToEnd(), "");
  ASSERT_TRUE(Eventually([&] { return logs.Count("disconnected") == 1; }));
  EXPECT_TRUE(Eventually([&] { return active.Count() == 0; }));

  // Every connection line carries the route as listen=<bound address> upstream=<configured
  // address>.
  const std::string route = "listen=" + listen + " upstream=" + echo.Addr();
  EXPECT_THAT(logs.With("connected").at(0),
              HasSubstr("level=INFO msg=connected " + route + " client=" + clientAddr +
                        " upstream_addr=" + echo.Addr()));
  // Both directions count 5 + 204800 = 204805 bytes, since the echo returns all it got.
  const std::string bytes = std::to_string(5 + big.size());
  // duration is matched loosely: a decimal count of ms or s, or 0s.
  EXPECT_THAT(logs.With("disconnected").at(0),
              MatchesRegex(".*level=INFO msg=disconnected " + route + " client=" + clientAddr +
                           " bytes_to_upstream=" + bytes + " bytes_to_client=" + bytes +
                           " duration=([0-9.]+m?s|0s)\n"));
  EXPECT_EQ(logs.Count("copy error"), 0u);
  EXPECT_TRUE(relay.Stop());
}

TEST(Relaying, RefusedOrUnreachableUpstreamClosesTheClientWithoutData) {
  BlackHole hole;
  struct Case {
    std::string upstream;
    std::string errText;
  };
  // Each case pairs an upstream with a substring of its dial error: a port with nothing listening,
  // a name under .invalid that does not resolve, a black hole, and an address with no port.
  const Case cases[] = {
      {FreeAddr(), "refused"},
      {"relay-test.invalid:5999", "lookup relay-test.invalid"},
      {hole.Addr(), "timed out"},  // the dial limit covers a connect that never completes
      {"no-port-here", "missing port"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    Active active;
    // The 200 ms dial limit keeps the timeout case short.
    RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", c.upstream}},
                              .DialTimeout = std::chrono::milliseconds(200),
                              .Logger = logs.Logger(),
                              .Active = &active});
    Client client(relay.Bound().at(0));
    const std::string clientAddr = Text(client.Socket().local_endpoint());
    client.Send("anyone there?");
    // The client's bytes are never forwarded; the client only sees the close.
    EXPECT_EQ(client.ReadToEnd(), "") << c.upstream;
    ASSERT_TRUE(Eventually([&] { return active.Count() == 0; })) << c.upstream;
    EXPECT_TRUE(relay.Stop());

    const auto warned = logs.With("upstream dial failed");
    ASSERT_EQ(warned.size(), 1u) << c.upstream;
    EXPECT_THAT(warned[0],
                HasSubstr("level=WARN msg=\"upstream dial failed\" listen=" + relay.Bound()[0] +
                          " upstream=" + c.upstream + " client=" + clientAddr + " err="));
    EXPECT_THAT(warned[0], HasSubstr(c.errText));
    // A failed dial logs neither connected nor disconnected, only the one warning.
    EXPECT_EQ(logs.Count("connected") + logs.Count("disconnected"), 0u) << c.upstream;
  }
}

TEST(Relaying, UpstreamHalfCloseReachesTheClientAndTheOtherDirectionKeepsWorking) {
  asio::io_context io;
  tcp::acceptor upstreamListener(io, Endpoint(FreeAddr()));
  LogCapture logs;
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", Text(upstreamListener.local_endpoint())}},
                            .Logger = logs.Logger()});
  Client client(relay.Bound().at(0));
  // Accepting by hand, instead of using an echo server, lets the test close each direction of the
  // upstream itself.
  tcp::socket upstream = upstreamListener.accept();

  asio::write(upstream, asio::buffer(std::string_view("bye")));
  // After the upstream's half-close the client must get "bye" and then end of stream, while the
  // client-to-upstream direction stays open.
  upstream.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(client.ReadToEnd(), "bye");

  client.Send("still here");
  std::string got(10, '\0');
  asio::read(upstream, asio::buffer(got));
  EXPECT_EQ(got, "still here");
  // Only one direction has ended, so the connection is not logged as disconnected yet.
  EXPECT_EQ(logs.Count("disconnected"), 0u);

  client.CloseSend();
  asio::error_code ec;
  char one;
  // The client's half-close arrives upstream as end of stream with no byte.
  EXPECT_EQ(asio::read(upstream, asio::buffer(&one, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  upstream.close();
  ASSERT_TRUE(Eventually([&] { return logs.Count("disconnected") == 1; }));
  // The 10 bytes of "still here" went up and the 3 of "bye" came down.
  EXPECT_THAT(logs.With("disconnected")[0], HasSubstr("bytes_to_upstream=10 bytes_to_client=3"));
  EXPECT_TRUE(relay.Stop());
}

TEST(Relaying, AResetByEitherPeerIsANormalCloseThatEndsBothSides) {
  for (const bool clientResets : {true, false}) {
    asio::io_context io;
    tcp::acceptor upstreamListener(io, Endpoint(FreeAddr()));
    LogCapture logs;
    RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", Text(upstreamListener.local_endpoint())}},
                              .Logger = logs.Logger()});
    auto client = std::make_unique<Client>(relay.Bound().at(0));
    tcp::socket upstream = upstreamListener.accept();
    // A reset before the relay saw its connect complete would be a failed dial instead.
    ASSERT_TRUE(Eventually([&] { return logs.Count("connected") == 1; }));
    if (clientResets) {
      client->Reset();
      asio::error_code ec;
      char one;
      asio::read(upstream, asio::buffer(&one, 1), ec);
      // A reset reaching the relay may show up upstream either as an orderly end or as a reset.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    } else {
      // Linger on with a zero timeout makes close send a reset instead of an orderly end.
      upstream.set_option(asio::socket_base::linger(true, 0));
      upstream.close();
      EXPECT_EQ(client->ReadToEnd(), "");
    }
    ASSERT_TRUE(Eventually([&] { return logs.Count("disconnected") == 1; })) << clientResets;
    // Resets are logged at debug level as "connection closed" with a from= field, and never as
    // "copy error".
    EXPECT_GE(logs.Count("connection closed"), 1u);
    for (const auto& line : logs.With("connection closed")) {
      EXPECT_THAT(line, HasSubstr("level=DEBUG"));
      EXPECT_THAT(line, HasSubstr(" from="));
    }
    EXPECT_EQ(logs.Count("copy error"), 0u);
    EXPECT_TRUE(relay.Stop());
  }
}

// Megabytes both ways on several connections at once, read in small pieces at first so
// that the relay's writes meet full windows while its reads find full buffers: every byte
// arrives once and in order, and the log counts each one.
TEST(Relaying, BulkTransfersOnSeveralConnectionsArriveIntactAndCounted) {
  EchoServer echo;
  LogCapture logs;
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}, .Logger = logs.Logger()});
  constexpr int connections = 4;
  // 8 MiB per connection, of which the first 1 MiB is read 512 bytes at a time.
  constexpr size_t size = 8 << 20;
  constexpr size_t slowPart = 1 << 20;
  std::vector<int> intact(connections, 0);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < connections; ++i) {
      clients.emplace_back([&, i] {
        std::string data(size, '\0');
        // xorshift32 with shifts 13, 17 and 5; each connection seeds it differently, so bytes
        // crossing between connections would not match.
        uint32_t x = 2463534242u + static_cast<uint32_t>(i);  // a different stream each
        for (char& c : data) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          c = static_cast<char>(x);
        }
        Client client(relay.Bound().at(0));
        // Sends on its own thread while this one reads; sending all 8 MiB first could stall once
        // the buffers on both sides fill.
        std::jthread writer([&] { client.Send(data); });
        std::string back;
        char piece[512];
        while (back.size() < slowPart) {
          back.append(piece, client.Socket().read_some(asio::buffer(piece)));
        }
        back += client.Read(size - back.size());
        writer.join();
        client.CloseSend();
        // intact holds int rather than bool because vector<bool> packs its elements into bits, and
        // threads writing neighbouring elements would race.
        intact[i] = back == data && client.ReadToEnd().empty();
      });
    }
  }
  // The jthreads joined on leaving the block, so every result has been written.
  EXPECT_EQ(intact, std::vector<int>(connections, 1));
  ASSERT_TRUE(Eventually([&] { return logs.Count("disconnected") == connections; }));
  const std::string bytes = std::to_string(size);
  for (const std::string& line : logs.With("disconnected")) {
    // The spaces around the counts make 8388608 match the whole number, not part of a longer one.
    EXPECT_THAT(line, HasSubstr(" bytes_to_upstream=" + bytes + " bytes_to_client=" + bytes + " "));
  }
  EXPECT_EQ(logs.Count("copy error"), 0u);
  EXPECT_TRUE(relay.Stop());
}

TEST(Relaying, WorksWithoutALoggerOrCounterAndWithTheDefaultDialTimeout) {
  EchoServer echo;
  // No Logger, no Active and no DialTimeout: the relay must run with all three left at their
  // defaults.
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}});
  Client client(relay.Bound().at(0));
  client.Send("quiet");
  EXPECT_EQ(client.Read(5), "quiet");
  EXPECT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace talmora::relay
