// The open connections of one relay thread, so that shutdown can close every one of them.
// Used only on that thread (a connection never leaves the thread it was given), which is
// why it has no lock.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <unordered_set>

namespace talmora::relay::detail {

// Both sides of one relayed connection and the timer that wakes its dial.
struct connection {
  explicit connection(asio::ip::tcp::socket client)
      : client(std::move(client)),
        upstream(this->client.get_executor()),
        wake(this->client.get_executor()) {}

  // Closes both sockets and ends a dial in progress; safe to repeat.
  void close();

  asio::ip::tcp::socket client;
  asio::ip::tcp::socket upstream;
  asio::steady_timer wake;
};

class registry {
 public:
  // Inserts `c` and gives true; after closeAll, closes `c` instead and gives false.
  bool add(connection* c);
  void remove(connection* c);
  // Refuses further connections and closes every registered one; each stays registered
  // until its own task removes it.
  void closeAll();
  [[nodiscard]] bool closed() const { return isClosed; }

 private:
  bool isClosed = false;
  std::unordered_set<connection*> conns;
};

}  // namespace talmora::relay::detail
