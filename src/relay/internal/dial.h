// Opening the upstream side of one relayed connection. Runs on the connection's thread.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "core/error.h"
#include "relay/internal/connection.h"

namespace talmora::relay::detail {

// Resolves `upstream` anew and connects `c.upstream` to the first address that answers,
// with TCP keep-alive on. The dial timeout covers resolution and every address tried;
// closing `c` (shutdown) ends the dial with core::ErrCanceled.
asio::awaitable<core::Status> dial(const runState& st, worker& w, connection& c,
                                   const std::string& upstream);

}  // namespace talmora::relay::detail
