/*
 * Keeps one thread's connection pointers so they can all be closed together.
 */
#include "relay/internal/registry.h"

namespace talmora::relay::detail {

void connection::close() {
  asio::error_code ignored;
  upstream.close(ignored);
  client.close(ignored);
  wake.cancel();
}

bool registry::add(connection* c) {
  if (isClosed) {
    c->close();
    return false;
  }
  conns.insert(c);
  return true;
}

void registry::remove(connection* c) { conns.erase(c); }

void registry::closeAll() {
  // Set first, so that woken dials report cancellation rather than a timeout.
  isClosed = true;
  for (connection* c : conns) c->close();
}

}  // namespace talmora::relay::detail
