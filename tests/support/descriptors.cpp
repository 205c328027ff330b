/*
 * Reads /proc to list a process's descriptors and this process's TCP sockets (Linux only).
 * TcpSockets joins two sources. socketInodes maps the inode in each "socket:[inode]" link under
 * /proc/self/fd to its descriptor. The kernel's /proc/net/tcp and tcp6 tables give ports and state
 * per inode, and rows whose inode this process does not hold are dropped.
 */
#include "support/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace talmora::testing {
namespace fs = std::filesystem;

std::vector<int> OpenDescriptors(int pid) {
  std::vector<int> out;
  std::error_code ec;
  // A directory that cannot be read, such as one for a pid that no longer exists, sets ec and
  // yields an empty list. The list is sorted because directory order is not defined.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(std::stoi(it->path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> SettledChildDescriptors(int pid) {
  const std::vector<int> standard{0, 1, 2};
  std::vector<int> got = OpenDescriptors(pid);
  // The descriptors are re-read up to 1000 times, 10 ms apart.
  for (int i = 0; i < 1000 && got != standard; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = OpenDescriptors(pid);
  }
  return got;
}

bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

std::vector<int> DescriptorsOn(const std::string& path) {
  std::vector<int> out;
  std::error_code ec;
  // Canonicalising lets a relative path or a path through a symlink match the absolute target that
  // /proc links show.
  const fs::path wanted = fs::weakly_canonical(path, ec);
  for (int fd : OpenDescriptors(getpid())) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), linkError);
    if (!linkError && target == wanted) out.push_back(fd);
  }
  return out;
}

namespace {

// Socket inode to descriptor, for this process.
std::map<std::string, int> socketInodes() {
  std::map<std::string, int> out;
  for (int fd : OpenDescriptors(getpid())) {
    std::error_code ec;
    const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    // "socket:[12345]" becomes "12345": the 8-character prefix is skipped and the closing bracket
    // dropped.
    if (!ec && target.starts_with("socket:[")) out[target.substr(8, target.size() - 9)] = fd;
  }
  return out;
}

uint16_t portOf(const std::string& address) {  // "0100007F:1F90"
  // The port is the hexadecimal text after the colon, so "1F90" gives 8080.
  return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
}

}  // namespace

std::vector<TcpSocket> TcpSockets() {
  const auto inodes = socketInodes();
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Columns are split on whitespace, and the inode is the tenth.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto found = inodes.find(inode);
      if (found == inodes.end()) continue;
      // The state column is hexadecimal, so "0A" gives 10, listening.
      out.push_back({found->second, portOf(local), portOf(remote),
                     static_cast<int>(std::stoul(state, nullptr, 16))});
    }
  }
  return out;
}

}  // namespace talmora::testing
