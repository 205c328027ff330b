// The engine's HTTP client: GET requests with streamed bodies. One client is shared by
// every worker; any number of threads may call Do at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// A GET request, bound to the context that cancels it.
struct Request {
  core::Context Ctx = core::Context::Background();
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Aborts the transfer once the body has delivered nothing for this long; zero: never.
  std::chrono::nanoseconds Stall{};
  // Holds the body to this shared rate (the wait does not count as a stall); null: none.
  std::shared_ptr<RateLimit> Limit;

  void SetHeader(std::string name, std::string value);
};

// What the server answered, before the body.
struct ResponseHead {
  int Status = 0;
  std::string StatusText;  // "503 Service Unavailable"
  std::string Path;        // path part of the URL that answered
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first header of that name (compared ignoring ASCII case).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// Takes one block of the body, in order. An error stops the transfer.
using BodyFunc = std::function<core::Status(std::string_view block)>;
// Decides from the head where the body goes: a BodyFunc, or null to throw the body away.
// An error stops the transfer.
using HeadFunc = std::function<core::Expected<BodyFunc>(const ResponseHead&)>;

// Limits of one client; a zero duration leaves that phase without a limit of its own.
struct HttpOptions {
  std::chrono::milliseconds connectTimeout{};  // TCP connect
  std::chrono::milliseconds tlsTimeout{};      // TLS handshake
  std::chrono::milliseconds headerTimeout{};   // request sent to the response's status line
  int maxIdlePerHost = 2;                      // connections kept open between requests
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `req` and streams the answer: `onHead` once the final response's head is in (never
  // for a transfer that fails before it), then the body block by block to what it returned.
  // Returns the first error of `onHead` or of the body function unchanged (same identity);
  // otherwise a transport failure ("Get \"<url>\": <reason>"), which wraps the context's
  // error when the request's context ended. Redirects are followed; certificates are always
  // verified against the system's store; proxies come from the environment.
  [[nodiscard]] core::Status Do(const Request& req, const HeadFunc& onHead);

  // An error for a URL that cannot be requested (malformed, or not http/https).
  [[nodiscard]] static core::Status CheckURL(std::string_view url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// The client that start-up puts into Updater::HTTP: proxies from HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (upper or lower case), connect 10 s, TLS handshake 15 s, 30 s from the request to
// the response headers, at most 8 idle connections per host, no limit on a whole transfer.
[[nodiscard]] std::shared_ptr<HttpClient> NewHTTPClient();

// A process-wide client without timeouts of its own, for an Updater whose HTTP is null.
[[nodiscard]] HttpClient& defaultHTTPClient();

}  // namespace talmora::patcher
