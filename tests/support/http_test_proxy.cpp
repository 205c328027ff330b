#include "support/http_test_proxy.h"

#include <httplib.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/httplib_listen.h"

namespace talmora::testing {

struct HttpTestProxy::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  int upstreamPort = 0;
  // Guards targets.
  mutable std::mutex mu;
  std::vector<std::string> targets;

  void forward(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
    }
    // Absolute form: keep what follows "scheme://host".
    std::string path = req.target;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      // Host is dropped so the upstream client sends its own, whatever made-up host the request
      // named.
      if (name != "Host" && name != "Proxy-Connection" && name != "Connection") {
        headers.emplace(name, value);
      }
    }
    // A new client is made for every request, so nothing is shared between handler threads.
    httplib::Client upstream("127.0.0.1", upstreamPort);
    auto answer = upstream.Get(path, headers);
    if (!answer) {
      // An upstream that cannot be reached gives 502, with no body.
      res.status = 502;
      return;
    }
    res.status = answer->status;
    for (const char* name : {"Content-Range", "Content-Type"}) {
      if (answer->has_header(name)) res.set_header(name, answer->get_header_value(name));
    }
    res.body = answer->body;
  }
};

HttpTestProxy::HttpTestProxy(int upstreamPort) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.upstreamPort = upstreamPort;
  s.server.set_keep_alive_timeout(1);
  s.server.Get(".*",
               [&s](const httplib::Request& req, httplib::Response& res) { s.forward(req, res); });
  s.port = ListenOnLoopback(s.server, s.thread, "test proxy");
}

HttpTestProxy::~HttpTestProxy() {
  state_->server.stop();
  state_->thread.join();
}

std::string HttpTestProxy::URL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<std::string> HttpTestProxy::Targets() const {
  std::lock_guard lock(state_->mu);
  return state_->targets;
}

}  // namespace talmora::testing
