// A forward HTTP proxy for tests, on 127.0.0.1 with a random port. It accepts absolute-form
// requests ("GET http://any.host/path HTTP/1.1"), records their targets, and forwards each
// to one upstream server on loopback whatever host the request names, so a client can be
// pointed at a made-up host name that only the proxy "resolves". Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace talmora::testing {

class HttpTestProxy {
 public:
  explicit HttpTestProxy(int upstreamPort);
  ~HttpTestProxy();
  HttpTestProxy(const HttpTestProxy&) = delete;
  HttpTestProxy& operator=(const HttpTestProxy&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string URL() const;
  // Request targets as received ("http://host/path"), in arrival order.
  [[nodiscard]] std::vector<std::string> Targets() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talmora::testing
