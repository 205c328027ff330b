#include "relay/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <list>
#include <optional>

#include "core/host_port.h"
#include "platform/process.h"
#include "relay/internal/connection.h"

namespace talmora::relay {

using asio::ip::tcp;
using core::Attr;
using detail::routeInfo;
using detail::runState;

namespace {

struct listener {
  tcp::acceptor acceptor;
  routeInfo route;
};

core::Expected<tcp::endpoint> listenEndpoint(asio::io_context& io, const std::string& addr) {
  auto hp = core::SplitHostPort(addr);
  if (!hp) return core::Failf("listen tcp: {}", hp.error());
  if (!detail::validPort(hp->Port)) return core::Failf("listen tcp {}: invalid port", addr);
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp->Host, hp->Port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return core::Fail(detail::osError(fmt::format("listen tcp: lookup {}", hp->Host), ec));
  }
  return results.begin()->endpoint();
}

core::Expected<tcp::acceptor> listen(asio::io_context& io, const std::string& addr) {
  auto ep = listenEndpoint(io, addr);
  if (!ep) return core::Fail(ep.error());
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  auto fail = [&](std::string_view step) {
    return core::Fail(detail::osError(fmt::format("listen tcp {}: {}", addr, step), ec));
  };
  if (acceptor.open(ep->protocol(), ec); ec) return fail("socket");
  // Asio opens sockets without close-on-exec: a game or browser started later must not
  // keep the game's ports listening after the relay stops.
  if (auto marked = platform::SetCloseOnExec(acceptor.native_handle()); !marked) {
    return core::Failf("listen tcp {}: socket: {}", addr, marked.error());
  }
#if !defined(_WIN32)
  // Lets a restarted relay listen again while old connections linger in TIME_WAIT. On
  // Windows the same option would let another program take a port that is in use.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (acceptor.bind(*ep, ec); ec) return fail("bind");
  if (acceptor.listen(tcp::acceptor::max_listen_connections, ec); ec) return fail("listen");
  return acceptor;
}

// Opens one listener per route, in order; on a failure closes those already open.
core::Expected<std::list<listener>> openListeners(asio::io_context& io,
                                                  const std::vector<Route>& routes) {
  std::list<listener> open;
  for (const Route& route : routes) {
    auto acceptor = listen(io, route.Listen);
    if (!acceptor) {
      for (listener& l : open) l.acceptor.close();
      return core::Failf("cannot listen on {}: {}", route.Listen, acceptor.error());
    }
    asio::error_code ec;
    std::string bound = detail::endpointText(acceptor->local_endpoint(ec));
    open.push_back(listener{std::move(*acceptor), routeInfo{std::move(bound), route.Upstream}});
  }
  return open;
}

asio::awaitable<void> serve(runState& st, listener& l) {
  const routeInfo& route = l.route;
  st.log.Info("listening", {Attr("listen", route.listen), Attr("upstream", route.upstream)});
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, client] =
        co_await l.acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!st.conns.closed()) {
        st.log.Warn("accept failed, listener stopped",
                    {Attr("listen", route.listen), Attr("upstream", route.upstream),
                     Attr("err", detail::osError("accept", ec))});
      }
      co_return;
    }
    // Accepted sockets come without close-on-exec too. Should marking fail, Spawn still
    // closes every descriptor but the standard streams in the child.
    (void)platform::SetCloseOnExec(client.native_handle());
    asio::co_spawn(executor, detail::handle(st, route, std::move(client)), asio::detached);
  }
}

void applyDefaults(Config& cfg) {
  if (cfg.DialTimeout <= std::chrono::nanoseconds::zero()) cfg.DialTimeout = DefaultDialTimeout;
}

core::Status relay(const core::Context& ctx, Config& cfg) {
  // Every task of this run shares this one thread: the copy loops are cheap enough for
  // one core, and shared state needs no locks.
  asio::io_context io(1);
  auto listeners = openListeners(io, cfg.Routes);
  if (!listeners) return core::Fail(listeners.error());
  if (cfg.OnReady) {
    std::vector<std::string> bound;
    for (const listener& l : *listeners) bound.push_back(l.route.listen);
    cfg.OnReady(bound);
  }
  runState st(io);
  st.dialTimeout = cfg.DialTimeout;
  st.log = cfg.Logger;
  st.active = cfg.Active;
  for (listener& l : *listeners) asio::co_spawn(io, serve(st, l), asio::detached);

  auto work = asio::make_work_guard(io);
  auto shutdown = [&] {
    asio::error_code ignored;
    for (listener& l : *listeners) l.acceptor.close(ignored);
    st.conns.closeAll();
    st.resolver.cancel();
    work.reset();
  };
  core::Context::Registration onDone = ctx.OnDone([&] { asio::post(io, shutdown); });
  io.run();
  return {};
}

}  // namespace

core::Status Run(const core::Context& ctx, Config cfg) {
  applyDefaults(cfg);
  try {
    return relay(ctx, cfg);
  } catch (const std::exception& e) {
    return core::Failf("relay failed: {}", e.what());
  }
}

bool IsAddrInUse(const core::Error& err) {
  auto code = core::ErrorCode(err);
  if (!code) return false;
#if defined(_WIN32)
  constexpr int wsaAddrInUse = 10048;
  if (code->value() == wsaAddrInUse) return true;
#endif
  return *code == std::errc::address_in_use;
}

}  // namespace talmora::relay
