// One relayed connection: dial the upstream, copy both ways, log. A connection lives on the
// relay thread it was handed to when it was accepted; every function here runs there.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/logger.h"
#include "relay/active.h"
#include "relay/internal/registry.h"

namespace talmora::relay::detail {

// Upstream connections probe an idle peer after this long, and then this often.
inline constexpr std::chrono::seconds keepAlivePeriod{30};
// Each direction copies through a buffer of this size and forwards every chunk at once.
inline constexpr size_t copyBufferSize = 32 * 1024;

// The texts every record of one listener carries first; lives until Run returns.
struct routeInfo {
  std::string listen;    // the listener's bound address
  std::string upstream;  // the route's Upstream, as configured
};

// What every task of one Run reads; lives until Run returns and never changes meanwhile.
struct runState {
  std::chrono::nanoseconds dialTimeout{};
  core::Logger log;
  Active* active = nullptr;
};

// One thread of a Run and the connections it serves. Only that thread touches the
// registry and the resolver; other threads reach them by posting to `io`.
struct worker {
  // Throws std::system_error when the loop's poller cannot be made.
  worker() : resolver(io) {
    // Asio makes a loop's poller with its first socket, and making it takes descriptors.
    // Made here, a connection handed to this loop while the process has none left finds
    // it ready; made then, the hand-over throws and takes the relay down.
    asio::ip::tcp::socket first(io);
  }
  asio::io_context io{1};
  registry conns;
  asio::ip::tcp::resolver resolver;
};

// Serves one accepted client, on `w`'s thread, until both directions are done or shutdown
// closes it.
asio::awaitable<void> handle(const runState& st, worker& w, const routeInfo& route,
                             asio::ip::tcp::socket client);

// Copies `src` to `dst` and gives the bytes written. A clean end of `src` half-closes
// `dst`; an error closes both sockets, which also ends the opposite direction.
asio::awaitable<int64_t> pipe(asio::ip::tcp::socket& dst, asio::ip::tcp::socket& src,
                              const std::string& from, const routeInfo& route,
                              const core::Logger& log);

// A reset by the peer, a broken pipe, or an operation on a socket the relay closed itself.
[[nodiscard]] bool isNormalClose(const asio::error_code& ec);

void setNoDelay(asio::ip::tcp::socket& s);
// Lets the copy loops call the socket directly: a call that cannot go on at once reports
// would_block instead of blocking the relay's thread.
void setNonBlocking(asio::ip::tcp::socket& s);
void setKeepAlive(asio::ip::tcp::socket& s, std::chrono::seconds period);

// An error for a failed socket step. Asio reports OS errors in a category of its own; the
// launcher compares codes with std::errc, which needs the standard system category.
[[nodiscard]] core::Error osError(std::string_view op, const asio::error_code& ec);

// A port is a decimal number up to 65535 or a service name.
[[nodiscard]] bool validPort(std::string_view port);

// "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string endpointText(const asio::ip::tcp::endpoint& ep);

}  // namespace talmora::relay::detail
