#include "relay/relay.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/host_port.h"
#include "core/thread_start.h"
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
  // The pause after an accept failure; shutdown cancels it.
  asio::steady_timer backoff;
};

// Failures that end by themselves: descriptors or memory come free as connections close,
// and a client that reset before it was taken leaves nothing behind. A listener pauses on
// these and goes on; any other failure stops it.
bool passes(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == std::errc::protocol_error ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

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
    open.push_back(listener{std::move(*acceptor), routeInfo{std::move(bound), route.Upstream},
                            asio::steady_timer(io)});
  }
  return open;
}

// The relay's threads. The listeners and shutdown live on the first, which is Run's own;
// every accepted connection goes to the next thread in turn and stays there.
struct threads {
  std::vector<std::unique_ptr<detail::worker>> workers;
  size_t next = 0;
  bool stopping = false;  // shutdown has begun; read and written on the first thread only

  detail::worker& pick() {
    detail::worker& w = *workers[next];
    next = (next + 1) % workers.size();
    return w;
  }
};

asio::awaitable<void> serve(const runState& st, threads& pool, listener& l,
                            std::chrono::nanoseconds acceptBackoff) {
  const routeInfo& route = l.route;
  bool paused = false;  // the last accept failed
  st.log.Info("listening", {Attr("listen", route.listen), Attr("upstream", route.upstream)});
  while (true) {
    detail::worker& w = pool.pick();
    auto [ec, client] = co_await l.acceptor.async_accept(
        w.io, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && !pool.stopping && passes(ec)) {
      // Running out of descriptors must not cost the route until a restart: the game
      // could never connect again. Logged once per run of failures.
      if (!paused) {
        st.log.Warn("accept failed, retrying",
                    {Attr("listen", route.listen), Attr("upstream", route.upstream),
                     Attr("err", detail::osError("accept", ec))});
      }
      paused = true;
      l.backoff.expires_after(acceptBackoff);
      (void)co_await l.backoff.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec) {
      if (!pool.stopping) {
        st.log.Warn("accept failed, listener stopped",
                    {Attr("listen", route.listen), Attr("upstream", route.upstream),
                     Attr("err", detail::osError("accept", ec))});
      }
      co_return;
    }
    paused = false;
    // Accepted sockets come without close-on-exec too. Should marking fail, Spawn still
    // closes every descriptor but the standard streams in the child.
    (void)platform::SetCloseOnExec(client.native_handle());
    // Shutdown runs on this thread and posts its close to `w` after this start, so the
    // connection either joins w's registry before it closes or finds it closed.
    asio::co_spawn(w.io, detail::handle(st, w, route, std::move(client)), asio::detached);
  }
}

void applyDefaults(Config& cfg) {
  if (cfg.DialTimeout <= std::chrono::nanoseconds::zero()) cfg.DialTimeout = DefaultDialTimeout;
  if (cfg.AcceptBackoff <= std::chrono::nanoseconds::zero()) {
    cfg.AcceptBackoff = DefaultAcceptBackoff;
  }
}

core::Expected<std::unique_ptr<detail::worker>> newWorker() {
  try {
    return std::make_unique<detail::worker>();
  } catch (const std::system_error& e) {
    return core::Fail(core::SystemError("relay loop", e.code()));
  }
}

size_t threadCount(int configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MaxThreads);
}

core::Status relay(const core::Context& ctx, Config& cfg) {
  threads pool;
  pool.workers.push_back(std::make_unique<detail::worker>());
  asio::io_context& first = pool.workers.front()->io;
  auto listeners = openListeners(first, cfg.Routes);
  if (!listeners) return core::Fail(listeners.error());
  if (cfg.OnReady) {
    std::vector<std::string> bound;
    for (const listener& l : *listeners) bound.push_back(l.route.listen);
    cfg.OnReady(bound);
  }
  const runState st{.dialTimeout = cfg.DialTimeout, .log = cfg.Logger, .active = cfg.Active};

  // The threads end, and are joined, before their workers go; their work guards go first,
  // so that a failure before serving began does not leave a thread waiting for work.
  std::vector<std::jthread> running;
  using workGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<workGuard> work;
  work.push_back(asio::make_work_guard(first));
  for (size_t i = 1; i < threadCount(cfg.Threads); ++i) {
    auto w = newWorker();
    if (!w) {
      // Fewer threads carry the same connections, only with less of the machine.
      cfg.Logger.Warn("relay runs on fewer threads", {Attr("err", w.error())});
      break;
    }
    workGuard guard = asio::make_work_guard((*w)->io);
    auto thread = core::StartThread([&io = (*w)->io] { io.run(); });
    if (!thread) {
      cfg.Logger.Warn("relay runs on fewer threads", {Attr("err", thread.error())});
      break;
    }
    pool.workers.push_back(std::move(*w));
    work.push_back(std::move(guard));
    running.push_back(std::move(*thread));
  }
  for (listener& l : *listeners) {
    asio::co_spawn(first, serve(st, pool, l, cfg.AcceptBackoff), asio::detached);
  }

  auto shutdown = [&] {
    pool.stopping = true;
    asio::error_code ignored;
    for (listener& l : *listeners) {
      l.acceptor.close(ignored);
      l.backoff.cancel();
    }
    for (size_t i = 0; i < pool.workers.size(); ++i) {
      asio::post(pool.workers[i]->io, [&w = *pool.workers[i], &guard = work[i]] {
        w.conns.closeAll();
        w.resolver.cancel();
        guard.reset();
      });
    }
  };
  core::Context::Registration onDone = ctx.OnDone([&] { asio::post(first, shutdown); });
  first.run();
  for (std::jthread& t : running) t.join();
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
