// Loopback peers and helpers for the network tests: an echo server on its own thread, a
// black-hole address whose connects never finish, blocking clients and a log capture.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host_port.h"
#include "core/logger.h"

namespace talmora::nettest {

using asio::ip::tcp;
using namespace std::chrono_literals;

inline std::string Text(const tcp::endpoint& ep) {
  return core::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

inline tcp::endpoint Endpoint(const std::string& addr) {
  auto hp = core::SplitHostPort(addr);
  return tcp::endpoint(asio::ip::make_address(hp->Host),
                       static_cast<unsigned short>(std::stoi(hp->Port)));
}

// A port on `host` that was free a moment ago.
inline std::string FreeAddr(const std::string& host = "127.0.0.1") {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(host), 0));
  return Text(a.local_endpoint());
}

// Polls `done` until it holds or a generous limit passes; gives its last value.
inline bool Eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Echoes every byte; answers a half-close with its own and then closes.
class EchoServer {
 public:
  explicit EchoServer(const std::string& host = "127.0.0.1")
      : acceptor(io, tcp::endpoint(asio::ip::make_address(host), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
    thread = std::jthread([this] { io.run(); });
  }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
  std::string Addr() const { return Text(acceptor.local_endpoint()); }
  // Accepted connections not yet closed.
  int Live() const { return live.load(); }

 private:
  asio::awaitable<void> accept() {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    while (true) {
      auto [ec, s] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io, echo(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> echo(tcp::socket s) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    ++live;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple);
        if (wec) break;
      }
      if (ec) break;
    }
    asio::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    s.close(ignored);
    --live;
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<int> live{0};
  std::jthread thread;
};

// An address whose connects hang: a listener with a full backlog that never accepts.
class BlackHole {
 public:
  BlackHole() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor.listen(0);
    // One connection fills the queue; later handshakes are dropped.
    filler.connect(acceptor.local_endpoint());
  }
  std::string Addr() const { return Text(acceptor.local_endpoint()); }

 private:
  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket filler{io};
};

// A blocking client on its own io_context.
class Client {
 public:
  explicit Client(const std::string& addr) : s(io) { s.connect(Endpoint(addr)); }
  void Send(std::string_view data) { asio::write(s, asio::buffer(data)); }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out));
    return out;
  }
  // Everything until the peer's end of stream (or a reset).
  std::string ReadToEnd() {
    std::string out;
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }
  void CloseSend() { s.shutdown(tcp::socket::shutdown_send); }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  tcp::socket& Socket() { return s; }

 private:
  asio::io_context io;
  tcp::socket s;
};

// Collects log lines for inspection; safe from any thread.
class LogCapture {
 public:
  core::Logger Logger(core::Level minimum = core::Level::Debug) {
    return core::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        minimum);
  }
  // Lines whose message is `msg`.
  std::vector<std::string> With(std::string_view msg) const {
    const std::string key = " msg=" + core::LogText(msg);
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    for (const auto& line : lines) {
      const auto at = line.find(key);
      if (at == std::string::npos) continue;
      const char after = line[at + key.size()];
      if (after == ' ' || after == '\n') out.push_back(line);
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  // Guards lines.
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace talmora::nettest
