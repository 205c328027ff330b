// Our relay as a process of its own, as the relay benchmarks start it beside their peers.
#pragma once

#include <vector>

#include "relay/relay.h"

namespace talmora::bench {

// Runs the relay with `routes` until SIGTERM or SIGINT. Gives a process exit code.
int ServeRelay(std::vector<relay::Route> routes);

}  // namespace talmora::bench
