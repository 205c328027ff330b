#include "relay/internal/connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <tuple>

#include "core/host_port.h"
#include "relay/internal/dial.h"

namespace talmora::relay::detail {

using asio::ip::tcp;
using core::Attr;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Chunks one direction may read directly in a row before it yields to the other tasks.
// Longer runs cost less CPU per byte (the peers are woken less often), but hold up the
// other connections: 64 chunks, 2 MiB, take about a millisecond to forward.
constexpr int burstChunks = 64;

// An integer socket option that Asio has no named type for.
template <int Level, int Name>
class intOption {
 public:
  explicit intOption(int value) : value(value) {}
  template <class Protocol>
  int level(const Protocol&) const {
    return Level;
  }
  template <class Protocol>
  int name(const Protocol&) const {
    return Name;
  }
  template <class Protocol>
  const int* data(const Protocol&) const {
    return &value;
  }
  template <class Protocol>
  size_t size(const Protocol&) const {
    return sizeof(value);
  }

 private:
  int value;
};

// Removes `c` from the registry and closes it, upstream side first, when the task ends.
class registered {
 public:
  registered(registry& r, connection& c) : r(r), c(c) {}
  ~registered() {
    r.remove(&c);
    c.close();
  }
  registered(const registered&) = delete;
  registered& operator=(const registered&) = delete;

 private:
  registry& r;
  connection& c;
};

void copyFailed(const core::Logger& log, const routeInfo& route, const std::string& from,
                const core::Error& err, const asio::error_code& ec) {
  const core::Level level = isNormalClose(ec) ? core::Level::Debug : core::Level::Warn;
  log.Log(level, isNormalClose(ec) ? "connection closed" : "copy error",
          {Attr("listen", route.listen), Attr("upstream", route.upstream), Attr("from", from),
           Attr("err", err)});
}

// A direct call that could not go on at once; the asynchronous path retries it.
bool notNow(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

}  // namespace

bool isNormalClose(const asio::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

void setNoDelay(tcp::socket& s) {
  asio::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

void setNonBlocking(tcp::socket& s) {
  asio::error_code ignored;
  s.non_blocking(true, ignored);
}

void setKeepAlive(tcp::socket& s, std::chrono::seconds period) {
  asio::error_code ignored;
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  const int secs = static_cast<int>(period.count());
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  s.set_option(intOption<IPPROTO_TCP, TCP_KEEPIDLE>(secs), ignored);
  s.set_option(intOption<IPPROTO_TCP, TCP_KEEPINTVL>(secs), ignored);
#elif defined(TCP_KEEPALIVE)
  s.set_option(intOption<IPPROTO_TCP, TCP_KEEPALIVE>(secs), ignored);
#endif
}

core::Error osError(std::string_view op, const asio::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return core::SystemError(op, std::error_code(ec.value(), std::system_category()));
  }
  return core::SystemError(op, ec);
}

bool validPort(std::string_view port) {
  if (port.empty()) return false;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return true;
  return port.size() <= 5 && std::stoi(std::string(port)) <= 65535;
}

std::string endpointText(const tcp::endpoint& ep) {
  return core::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

asio::awaitable<int64_t> pipe(tcp::socket& dst, tcp::socket& src, const std::string& from,
                              const routeInfo& route, const core::Logger& log) {
  auto buf = std::make_unique_for_overwrite<char[]>(copyBufferSize);
  // Direct calls need sockets that say "would block" instead of blocking the thread.
  const bool direct = src.non_blocking() && dst.non_blocking();
  bool full = false;  // the last read filled the buffer, so more is probably waiting
  int burst = 0;      // chunks read directly since this direction last yielded
  int64_t written = 0;
  while (true) {
    // While the source keeps the buffer full, read straight from it: each pass through
    // the scheduler costs a poll of the reactor, and forwarding a run of chunks back to
    // back wakes the receiving peer less often. A short read means the source is drained
    // for now; then, and after a burst, the read goes through the scheduler, which waits
    // for data and lets every other task run first.
    asio::error_code readErr = asio::error::would_block;
    size_t n = 0;
    if (direct && full && burst < burstChunks) {
      n = src.read_some(asio::buffer(buf.get(), copyBufferSize), readErr);
      ++burst;
    }
    if (notNow(readErr)) {
      burst = 0;
      std::tie(readErr, n) =
          co_await src.async_read_some(asio::buffer(buf.get(), copyBufferSize), tuple);
    }
    full = n == copyBufferSize;
    if (n > 0) {
      asio::error_code writeErr = asio::error::would_block;
      size_t w = 0;
      if (direct) w = dst.write_some(asio::buffer(buf.get(), n), writeErr);
      if (w < n && (!writeErr || notNow(writeErr))) {
        // The peer's window is full: wait for it without holding up the other tasks.
        burst = 0;
        auto [err, rest] =
            co_await asio::async_write(dst, asio::buffer(buf.get() + w, n - w), tuple);
        writeErr = err;
        w += rest;
      }
      written += static_cast<int64_t>(w);
      if (writeErr) {
        copyFailed(log, route, from, osError("write", writeErr), writeErr);
        break;
      }
    }
    if (readErr == asio::error::eof) {
      asio::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
      co_return written;
    }
    if (readErr) {
      copyFailed(log, route, from, osError("read", readErr), readErr);
      break;
    }
  }
  asio::error_code ignored;
  dst.close(ignored);
  src.close(ignored);
  co_return written;
}

asio::awaitable<void> handle(const runState& st, worker& w, const routeInfo& route,
                             tcp::socket client) {
  using namespace asio::experimental::awaitable_operators;
  counted live(st.active);
  connection c(std::move(client));
  if (!w.conns.add(&c)) co_return;
  registered reg(w.conns, c);

  const auto start = std::chrono::steady_clock::now();
  asio::error_code ec;
  const std::string clientAddr = endpointText(c.client.remote_endpoint(ec));
  if (core::Status dialed = co_await dial(st, w, c, route.upstream); !dialed) {
    if (!w.conns.closed()) {
      st.log.Warn("upstream dial failed",
                  {Attr("listen", route.listen), Attr("upstream", route.upstream),
                   Attr("client", clientAddr), Attr("err", dialed.error())});
    }
    co_return;
  }
  setNoDelay(c.client);
  setNoDelay(c.upstream);
  setNonBlocking(c.client);
  setNonBlocking(c.upstream);
  const std::string upstreamAddr = endpointText(c.upstream.remote_endpoint(ec));
  st.log.Info("connected", {Attr("listen", route.listen), Attr("upstream", route.upstream),
                            Attr("client", clientAddr), Attr("upstream_addr", upstreamAddr)});

  auto [toUpstream, toClient] = co_await (pipe(c.upstream, c.client, clientAddr, route, st.log) &&
                                          pipe(c.client, c.upstream, upstreamAddr, route, st.log));

  const auto took =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  st.log.Info("disconnected", {Attr("listen", route.listen), Attr("upstream", route.upstream),
                               Attr("client", clientAddr), Attr("bytes_to_upstream", toUpstream),
                               Attr("bytes_to_client", toClient),
                               Attr("duration", std::chrono::nanoseconds(took))});
}

}  // namespace talmora::relay::detail
