/*
 * Turns an upstream "host:port" into a connected socket within a single deadline. dial splits and
 * checks the address, then resolve produces the endpoints: directly for an address literal,
 * otherwise through the worker's resolver, while waiting on the connection's wake timer. Each
 * endpoint is then tried in order, racing the connect against that same timer. The timer marks
 * both the deadline and shutdown, since connection::close cancels it; after each wake, the
 * registry's closed flag tells the two apart.
 */
#include "relay/internal/dial.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/host_port.h"
#include "platform/process.h"

namespace talmora::relay::detail {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One name lookup. A lookup cannot be interrupted, so when the dial stops waiting it
// clears `wake` and the late answer is dropped.
struct lookup {
  bool done = false;
  asio::error_code ec;
  tcp::resolver::results_type results;
  asio::steady_timer* wake = nullptr;
};

core::Error timedOut(const std::string& upstream) {
  return core::SystemError(fmt::format("dial tcp {}", upstream),
                           std::make_error_code(std::errc::timed_out));
}

std::optional<tcp::endpoint> literalEndpoint(const core::HostPort& hp) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(hp.Host, ec);
  unsigned short port = 0;
  const char* end = hp.Port.data() + hp.Port.size();
  // Parsing into an unsigned short rejects "70000" as out of range, and the end check rejects
  // trailing text such as "80x", so those go to the resolver instead.
  const auto parsed = std::from_chars(hp.Port.data(), end, port);
  if (ec || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return tcp::endpoint(address, port);
}

asio::awaitable<core::Expected<std::vector<tcp::endpoint>>> resolve(
    worker& w, connection& c, const core::HostPort& hp, Clock::time_point deadline,
    const std::string& upstream) {
  // An address literal needs no lookup, and skipping it keeps connection setup fast.
  if (auto ep = literalEndpoint(hp)) co_return std::vector<tcp::endpoint>{*ep};
  // Shared with the callback, so a late answer still writes into live memory after resolve has
  // returned.
  auto l = std::make_shared<lookup>();
  l->wake = &c.wake;
  // Armed to the deadline; the callback cancels it early, so the wait below ends on an answer, the
  // deadline or shutdown.
  c.wake.expires_at(deadline);
  w.resolver.async_resolve(hp.Host, hp.Port,
                            [l](const asio::error_code& ec, tcp::resolver::results_type r) {
                              l->done = true;
                              l->ec = ec;
                              l->results = std::move(r);
                              if (l->wake) l->wake->cancel();
                            });
  // The wait's own result is ignored: closed(), done and ec decide the outcome, in that order.
  co_await c.wake.async_wait(tuple);
  l->wake = nullptr;
  if (w.conns.closed()) co_return core::Fail(core::ErrCanceled);
  // Not done and not closed means the deadline fired before any answer.
  if (!l->done) co_return core::Fail(timedOut(upstream));
  if (l->ec) {
    co_return core::Fail(osError(fmt::format("dial tcp: lookup {}", hp.Host), l->ec));
  }
  std::vector<tcp::endpoint> eps;
  for (const auto& entry : l->results) eps.push_back(entry.endpoint());
  co_return eps;
}

}  // namespace

asio::awaitable<core::Status> dial(const runState& st, worker& w, connection& c,
                                   const std::string& upstream) {
  using namespace asio::experimental::awaitable_operators;
  // One budget for the whole dial: with a 10 s timeout and a 7 s lookup, every connect shares the
  // remaining 3 s.
  const auto deadline = Clock::now() + st.dialTimeout;
  auto hp = core::SplitHostPort(upstream);
  if (!hp) co_return core::Failf("dial tcp: {}", hp.error());
  if (!validPort(hp->Port)) co_return core::Failf("dial tcp {}: invalid port", upstream);
  auto eps = co_await resolve(w, c, *hp, deadline, upstream);
  if (!eps) co_return core::Fail(eps.error());

  std::optional<core::Error> last;
  for (const tcp::endpoint& ep : *eps) {
    if (w.conns.closed() || Clock::now() >= deadline) break;
    asio::error_code ec;
    // Drops the socket of a previous failed attempt before opening one of this endpoint's family.
    c.upstream.close(ec);
    if (c.upstream.open(ep.protocol(), ec); ec) {
      last = osError("dial tcp: socket", ec);
      continue;
    }
    // A failure here only skips this endpoint; the error is kept in case no later one connects.
    if (auto marked = platform::SetCloseOnExec(c.upstream.native_handle()); !marked) {
      last = core::Errorf("dial tcp: socket: {}", marked.error());
      continue;
    }
    setKeepAlive(c.upstream, keepAlivePeriod);
    c.wake.expires_at(deadline);
    auto won = co_await (c.upstream.async_connect(ep, tuple) || c.wake.async_wait(tuple));
    if (won.index() == 1) break;  // the deadline passed, or shutdown cancelled the timer
    ec = std::get<0>(std::get<0>(won));
    if (!ec) co_return core::Status{};
    last = osError(fmt::format("dial tcp {}: connect", endpointText(ep)), ec);
  }
  if (w.conns.closed()) co_return core::Fail(core::ErrCanceled);
  // No attempt made, or the deadline reached mid-loop, reports a timeout rather than an older
  // connect error.
  if (!last || Clock::now() >= deadline) co_return core::Fail(timedOut(upstream));
  co_return core::Fail(*last);
}

}  // namespace talmora::relay::detail
