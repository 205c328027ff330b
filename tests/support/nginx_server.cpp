/*
 * Runs a real nginx on a free loopback port for a test, serving files from a given directory. The
 * constructor writes a config into a fresh temporary prefix, starts nginx in the foreground as a
 * child and waits until its port accepts connections. The destructor stops it and deletes the
 * prefix, and AccessLog reads back one line per request: the URI, the status and the body bytes
 * sent.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.h"

namespace talmora::testing {
namespace {

// A probe connection that succeeds only once something listens; a failed socket gives -1, which
// connect rejects, so that also counts as not yet.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the system pick the port; the socket is closed before returning, so
// another process can take the port before nginx binds it.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

NginxServer::NginxServer(const std::string& root, const std::string& limitRate) {
  char pattern[] = "/tmp/talmora-nginx-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  prefix_ = pattern;
  // nginx needs the logs directory to exist, and every temp path below is set inside the prefix so
  // nothing is written outside it.
  std::filesystem::create_directories(prefix_ + "/logs");
  port_ = FreeLoopbackPort();
  // An empty limitRate leaves the limit_rate line out, and keepalive_requests is high so one
  // connection can carry a whole test.
  std::ofstream(prefix_ + "/nginx.conf") << "worker_processes 1;\n"
                                         << "pid " << prefix_ << "/nginx.pid;\n"
                                         << "error_log " << prefix_ << "/logs/error.log;\n"
                                         << "events { worker_connections 1024; }\n"
                                         << "http {\n"
                                         << "  log_format brief '$uri $status $body_bytes_sent';\n"
      << "  access_log " << prefix_ << "/logs/access.log brief;\n"
                                         << "  client_body_temp_path " << prefix_ << "/body;\n"
                                         << "  proxy_temp_path " << prefix_ << "/proxy;\n"
                                         << "  fastcgi_temp_path " << prefix_ << "/fastcgi;\n"
                                         << "  uwsgi_temp_path " << prefix_ << "/uwsgi;\n"
                                         << "  scgi_temp_path " << prefix_ << "/scgi;\n"
                                         << "  sendfile on;\n"
                                         << "  keepalive_requests 100000;\n"
                                         << "  server {\n"
                                         << "    listen 127.0.0.1:" << port_ << ";\n"
                                         << "    root " << root << ";\n"
      << (limitRate.empty() ? "" : "    limit_rate " + limitRate + ";\n")
                                         << "  }\n"
                                         << "}\n";
  // With daemon and master process off, the spawned process is the server itself, so pid_ is the
  // one to signal and wait for.
  auto pid = platform::Spawn({.Program = "/usr/sbin/nginx",
                              .Args = {"-p", prefix_, "-c", prefix_ + "/nginx.conf", "-g",
                                       "daemon off; master_process off;"}});
  if (!pid) throw std::runtime_error("cannot start nginx: " + pid.error().Message());
  pid_ = *pid;
  // Polls for up to 500 × 10 ms, about five seconds, then checks once more so a server that came
  // up on the last try is still accepted.
  for (int i = 0; i < 500 && !accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!accepts(port_)) throw std::runtime_error("nginx did not start listening");
}

NginxServer::~NginxServer() {
  if (pid_ > 0) {
    // Waiting after SIGTERM reaps the child, and remove_all with an error code never throws from
    // the destructor.
    kill(pid_, SIGTERM);
    (void)platform::WaitChild(pid_);
  }
  std::error_code ec;
  std::filesystem::remove_all(prefix_, ec);
}

std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(prefix_ + "/logs/access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string NginxServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace talmora::testing
