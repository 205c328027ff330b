// What a process holds open, read from /proc: to check that descriptors are close-on-exec
// and that a started child holds nothing but its standard streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talmora::testing {

// The descriptor numbers that process `pid` has open, in order.
[[nodiscard]] std::vector<int> OpenDescriptors(int pid);
// What a freshly started child holds once it has settled: its loader and start-up open
// files of their own for a moment (the library cache, the locale), so the list is read
// until it shows the standard streams alone, or for 10 s. An inherited descriptor never
// closes by itself, so a leak still shows.
[[nodiscard]] std::vector<int> SettledChildDescriptors(int pid);

// Whether descriptor `fd` of this process is close-on-exec.
[[nodiscard]] bool IsCloseOnExec(int fd);

// This process's descriptors open on the file at `path`.
[[nodiscard]] std::vector<int> DescriptorsOn(const std::string& path);

// One TCP socket of this process (IPv4 or IPv6).
struct TcpSocket {
  int fd = -1;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  int state = 0;  // as /proc/net/tcp gives it: 1 established, 2 SYN sent, 10 listening
};
inline constexpr int tcpEstablished = 1, tcpSynSent = 2, tcpListen = 10;

// Every TCP socket this process has open.
[[nodiscard]] std::vector<TcpSocket> TcpSockets();

}  // namespace talmora::testing
