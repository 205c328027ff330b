// The HTTP client's connection pool: idle curl handles kept per origin, with one share of
// DNS and TLS session caches. Internal to the HTTP client. Safe from any thread.
#pragma once

#include <curl/curl.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talmora::patcher {

// One easy handle in a multi handle of its own. The multi handle keeps the handle's idle
// connection between requests and lets another thread wake a transfer that must stop.
struct Conn {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ~Conn() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

// "http://host:port" of a URL: the unit of connection reuse.
[[nodiscard]] std::string_view origin(std::string_view url);

class connectionPool {
 public:
  explicit connectionPool(int maxIdle);
  ~connectionPool();
  connectionPool(const connectionPool&) = delete;
  connectionPool& operator=(const connectionPool&) = delete;

  // An idle handle for `key` (an origin), or a new one on the shared caches.
  [[nodiscard]] std::unique_ptr<Conn> acquire(std::string_view key);
  // Keeps `conn` for the next request to `key`, unless maxIdlePerHost are kept already.
  void release(std::string_view key, std::unique_ptr<Conn> conn);

 private:
  const int maxIdlePerHost;
  CURLSH* share = curl_share_init();
  // Guard the share's DNS cache, TLS session cache and the share itself, one lock per kind.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  // Guards idle.
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>, std::less<>> idle;
};

}  // namespace talmora::patcher
