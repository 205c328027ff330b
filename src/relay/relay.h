// The local TCP relay: listens on local addresses and forwards every accepted connection to
// its route's upstream, bytes untouched, until both directions are done. Run blocks its
// caller's thread and carries connections on it and on threads of its own; the other
// declarations are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "relay/active.h"

namespace talmora::relay {

// Limit for opening one upstream connection, name resolution included.
inline constexpr std::chrono::nanoseconds DefaultDialTimeout = std::chrono::seconds(10);
// Pause of a listener after an accept failure that passes (no descriptors or memory left,
// a client gone before it was taken), before it takes connections again.
inline constexpr std::chrono::nanoseconds DefaultAcceptBackoff = std::chrono::milliseconds(500);
// Connections are spread over this many threads at most, however many cores there are: the
// game opens two, and every thread keeps its own poller.
inline constexpr int MaxThreads = 4;

// One forwarding rule. Both addresses are "host:port" ("[host]:port" for a host with a
// colon); the upstream host may be a name, resolved anew for every connection.
struct Route {
  std::string Listen;
  std::string Upstream;
};

struct Config {
  std::vector<Route> Routes;  // one listener each, in order
  // Zero or less means DefaultDialTimeout.
  std::chrono::nanoseconds DialTimeout{0};
  // Zero or less means DefaultAcceptBackoff.
  std::chrono::nanoseconds AcceptBackoff{0};
  // A default-constructed logger discards every record.
  core::Logger Logger;
  // Live-connection counter to maintain; null counts nothing. Must outlive Run.
  relay::Active* Active = nullptr;
  // Threads that carry connections; zero or less means one per core, at most MaxThreads.
  int Threads = 0;
  // Called once on Run's thread with the listeners' bound addresses, in route order, once
  // all are open. Never called when listening fails.
  std::function<void(const std::vector<std::string>& bound)> OnReady;
};

// Opens every listener and relays until `ctx` ends; then closes every listener and
// connection and returns once every task it started has ended. A listener that cannot be
// opened gives "cannot listen on <Listen>: <cause>" and leaves nothing open.
[[nodiscard]] core::Status Run(const core::Context& ctx, Config cfg);

// True when the error, or one it wraps, reports an address already in use.
[[nodiscard]] bool IsAddrInUse(const core::Error& err);

}  // namespace talmora::relay
