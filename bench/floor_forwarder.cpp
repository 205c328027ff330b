/*
 * Runs a plain TCP forwarder for the benchmarks. ServeFloor parses two IPv4 "ip:port" texts,
 * listens on the first and, for each accepted client, connects a fresh socket to the second. Two
 * detached threads then copy bytes, one direction each, with blocking read and write through 32
 * KiB buffers. Both threads own a shared_ptr to a link holding the two descriptors, so the sockets
 * close only after both copies return. The accept loop never returns; the process ends by signal.
 */
#include "floor_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace talmora::bench {

namespace {

// The same 32 KiB that socat and nginx are given as their buffers.
constexpr size_t chunk = 32 * 1024;

bool parse(const char* text, sockaddr_in& out) {
  const std::string s = text;
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// Both sockets of one connection; the last direction to end closes them.
struct link {
  // Both descriptors are closed by the destructor, when the last of the two copy threads drops its
  // shared_ptr.
  int client;
  int upstream;
  ~link() {
    close(client);
    close(upstream);
  }
};

// read returning 0 (end of stream) or an error ends the loop; a short write is resumed from `done`
// until all n bytes are out.
void copy(std::shared_ptr<link> l, int from, int to) {
  auto buf = std::make_unique_for_overwrite<char[]>(chunk);
  while (true) {
    const ssize_t n = read(from, buf.get(), chunk);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf.get() + done, static_cast<size_t>(n - done));
      // SIGPIPE is ignored, so writing to a closed peer returns an error here rather than ending
      // the process.
      if (w <= 0) {
        shutdown(from, SHUT_RDWR);  // ends the other direction too
        return;
      }
      done += w;
    }
  }
  // Passes the half-close on, so the receiver sees end of stream while the other direction can
  // still run.
  shutdown(to, SHUT_WR);
}

}  // namespace

int ServeFloor(const char* listenText, const char* upstreamText) {
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in listenAddr{}, upstreamAddr{};
  if (!parse(listenText, listenAddr) || !parse(upstreamText, upstreamAddr)) {
    std::fprintf(stderr, "floor: want ip:port\n");
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets the listener bind while earlier connections on the port linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<sockaddr*>(&listenAddr), sizeof listenAddr) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::perror("floor: listen");
    return 1;
  }
  // SIGTERM ends the process; the threads need no orderly stop for a measurement.
  while (true) {
    // A failed accept is retried at once.
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When the upstream cannot be reached, the client's connection is closed without any data.
    if (connect(upstream, reinterpret_cast<sockaddr*>(&upstreamAddr), sizeof upstreamAddr) != 0) {
      close(client);
      close(upstream);
      continue;
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Each thread below gets its own copy of l, keeping the link alive until both directions have
    // ended.
    auto l = std::make_shared<link>(client, upstream);
    std::thread(copy, l, client, upstream).detach();
    std::thread(copy, l, upstream, client).detach();
  }
}

}  // namespace talmora::bench
