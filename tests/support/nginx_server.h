// A real nginx serving a folder on a free loopback port, for integration tests and
// benchmarks. Started in the constructor, stopped (and waited for) in the destructor.
#pragma once

#include <string>
#include <vector>

namespace talmora::testing {

class NginxServer {
 public:
  // Serves `root` as static files (with byte ranges) at http://127.0.0.1:<port>/, each
  // connection limited to `limitRate` ("2m": 2 MB/s) when given. Throws
  // std::runtime_error when nginx cannot be started.
  explicit NginxServer(const std::string& root, const std::string& limitRate = "");
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string URL() const;
  // One line per finished request: "<uri> <status> <body bytes sent>".
  [[nodiscard]] std::vector<std::string> AccessLog() const;

 private:
  std::string prefix_;
  int port_ = 0;
  int pid_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] int FreeLoopbackPort();

}  // namespace talmora::testing
