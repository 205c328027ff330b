// Starts a cpp-httplib server on 127.0.0.1 for a test. Header-only so the page server tool
// can use it without the rest of the support library.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace talmora::testing {

// Binds `server` to a port the system picks on 127.0.0.1, starts its accept loop on
// `thread` and returns the port once the loop runs: stop() is a no-op until then, so a
// server stopped at once would never end. Throws when nothing can be bound.
inline int ListenOnLoopback(httplib::Server& server, std::thread& thread, const std::string& what) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error(what + ": cannot bind 127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

}  // namespace talmora::testing
