// The demo's game server: listens on 127.0.0.1 ports 5999 and 13333, the ports the
// launcher relays and whose first one its status check probes, and answers the demo game.
// Prints every line it receives and sends. Ends on SIGINT or SIGTERM.
//
//   talmora-demo-server [-host 127.0.0.1] [-ports 5999,13333]

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/signals.h"
#include "tools/demo/demo_protocol.h"

namespace talmora::demo {
namespace {

using asio::ip::tcp;
// as_tuple makes each awaited operation return its error with its result instead of throwing, so
// each loop checks `err` itself.
constexpr auto awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// A line longer than this is no game's.
constexpr size_t maxLine = 4096;

void say(const std::string& text) {
  fmt::print("{}\n", text);
  std::fflush(stdout);
}

asio::awaitable<void> session(tcp::socket socket, unsigned short port) {
  asio::error_code ignored;
  const tcp::endpoint remote = socket.remote_endpoint(ignored);
  const std::string peer = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  std::string buffer;
  while (true) {
    // The buffer's limit is maxLine, so a line that has no newline within 4096 bytes makes
    // read_until fail and ends the session.
    auto [err, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, maxLine),
                                                    '\n', awaitable);
    if (err) co_return;
    // n includes the '\n', so n - 1 drops it. Erasing n bytes keeps anything read past this line
    // for the next round.
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    // Lets clients that end lines with CRLF be answered the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string reply = Answer(line, port);
    say(fmt::format("server :{} from {}: {:<24} -> {}", port, peer, line, reply));
    auto [writeErr, written] =
        co_await asio::async_write(socket, asio::buffer(reply + "\n"), awaitable);
    // Returning after the BYE answer destroys the socket, which closes the connection as the
    // protocol requires.
    if (writeErr || line == "BYE") co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor acceptor) {
  // The port is taken from the acceptor so that each session can report the port it was accepted
  // on.
  const unsigned short port = acceptor.local_endpoint().port();
  while (true) {
    auto [err, socket] = co_await acceptor.async_accept(awaitable);
    if (err) co_return;
    // Each session is detached and runs alongside the others on the same io_context.
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), port), asio::detached);
  }
}

// Splits the list on commas: "5999,13333" gives 5999 and 13333. A trailing comma leaves an empty
// piece, and stoi throws on it; that error is reported as "cannot listen" by the catch in run.
std::vector<unsigned short> parsePorts(const std::string& text) {
  std::vector<unsigned short> ports;
  size_t start = 0;
  while (start <= text.size()) {
    // find returns npos for the last piece, and the clamp turns it into the end of the text.
    const size_t comma = std::min(text.find(',', start), text.size());
    ports.push_back(static_cast<unsigned short>(std::stoi(text.substr(start, comma - start))));
    // After the last piece, start becomes size + 1, which ends the loop.
    start = comma + 1;
  }
  return ports;
}

int run(int argc, char** argv) {
  std::string host = "127.0.0.1", portList = "5999,13333";
  core::FlagSet flags("talmora-demo-server");
  flags.String("host", &host, "address to listen on");
  flags.String("ports", &portList, "ports to listen on, separated by commas");
  // Skips the program name when there is one.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.Parse(args); parsed.Exit) {
    std::fwrite(parsed.Output.data(), 1, parsed.Output.size(), stderr);
    return *parsed.Exit;
  }
  // Outlives run(): the signal watcher thread may still post to it while the process ends.
  static asio::io_context io;
  // The handler posts the stop so that io.stop() runs on the thread that runs io.
  platform::HandleStopSignals([](int) { asio::post(io, [] { io.stop(); }); });
  try {
    for (unsigned short port : parsePorts(portList)) {
      // The acceptor constructor opens, binds and listens, and throws if any step fails, for
      // example when the port is already in use.
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(host), port));
      asio::co_spawn(io, accept(std::move(acceptor)), asio::detached);
      say(fmt::format("server listening on {}:{}", host, port));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "demo server: cannot listen: {}\n", e.what());
    return 1;
  }
  // Returns once a stop signal has been handled, or when no work is left.
  io.run();
  say("server stopped");
  return 0;
}

}  // namespace
}  // namespace talmora::demo

int main(int argc, char** argv) { return talmora::demo::run(argc, argv); }
