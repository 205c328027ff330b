// Network addresses written as host, colon, port; a host with a colon (IPv6) stands in
// square brackets. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace talmora::core {

struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits "host:port", "[v6host]:port" or ":port" (empty host). Fails on a missing port,
// unbalanced brackets or a bare host with colons.
[[nodiscard]] inline Expected<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [addr](std::string_view why) { return Failf("address {}: {}", addr, why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 != colon) {
      return fail(close + 1 == addr.size() ? "missing port in address"
                                           : "too many colons in address");
    }
    host = addr.substr(1, close - 1);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

// The inverse of SplitHostPort: brackets a host that contains a colon.
[[nodiscard]] inline std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace talmora::core
