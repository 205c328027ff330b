// Whether a TCP server accepts connections. Safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"

namespace talmora::status {

// The status texts the page shows.
using State = std::string_view;
inline constexpr State Checking = "checking";  // no probe has finished yet
inline constexpr State Online = "online";      // the last probe connected
inline constexpr State Offline = "offline";    // the last probe failed

// Opens a TCP connection to `addr` ("host:port") and closes it at once without sending
// anything. Online when it connected within `timeout` (name resolution included; zero or
// less means no limit of its own); Offline on any failure or when `ctx` ends first.
[[nodiscard]] State Check(const core::Context& ctx, std::string_view addr,
                          std::chrono::nanoseconds timeout);

}  // namespace talmora::status
