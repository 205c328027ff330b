// The floor for a TCP forwarder on this machine: two threads per connection, each blocking
// in read and write through a 32 KiB buffer, as our relay's copies do. No event loop, no
// readiness polls, no user-space scheduling: what is left is the kernel's TCP work and its
// scheduling of the threads, which every forwarder pays. The relay benchmarks run it beside
// the real peers, so that a ratio against socat or nginx can be read against what any
// forwarder of the same shape reaches on the same cores.
#pragma once

namespace talmora::bench {

// Forwards every connection to "ip:port" `listen` to "ip:port" `upstream` (IPv4 literals)
// until SIGTERM or SIGINT. Gives a process exit code; meant as a process of its own.
int ServeFloor(const char* listen, const char* upstream);

}  // namespace talmora::bench
