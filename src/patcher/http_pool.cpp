/*
 * Keeps idle easy/multi pairs keyed by URL origin for reuse across requests. A curl share handle
 * holds the DNS cache and TLS sessions shared by every handle the pool creates, guarded by one
 * mutex per kind of shared data; mu guards the idle map. acquire takes the most recently released
 * pair for a key or builds a new one bound to the share, and release puts a pair back, dropping it
 * once that key already holds maxIdlePerHost.
 */
#include "patcher/internal/http_pool.h"

namespace talmora::patcher {

std::string_view origin(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

connectionPool::connectionPool(int maxIdle) : maxIdlePerHost(maxIdle) {
  // The '+' turns the captureless lambda into the plain function pointer curl needs; locks are
  // indexed by the kind of data curl asks for.
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<connectionPool*>(user)->shareLocks[data].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<connectionPool*>(user)->shareLocks[data].unlock();
      });
  // curl keeps this pointer, so the pool must stay at one address while the share is in use.
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  // Connections are not shared across threads (libcurl cannot do that safely); each
  // pooled handle keeps its own.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

connectionPool::~connectionPool() {
  // The handles use the share: they go first.
  idle.clear();
  curl_share_cleanup(share);
}

std::unique_ptr<Conn> connectionPool::acquire(std::string_view key) {
  {
    std::lock_guard lock(mu);
    // Last released, first reused.
    if (auto it = idle.find(key); it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      return conn;
    }
  }
  auto conn = std::make_unique<Conn>();
  curl_easy_setopt(conn->easy, CURLOPT_SHARE, share);
  // Each pair's multi handle keeps at most one connection open in its cache.
  curl_multi_setopt(conn->multi, CURLMOPT_MAXCONNECTS, 1L);
  return conn;
}

void connectionPool::release(std::string_view key, std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu);
  auto it = idle.find(key);
  if (it == idle.end()) {
    it = idle.emplace(std::string(key), std::vector<std::unique_ptr<Conn>>{}).first;
  }
  if (static_cast<int>(it->second.size()) < maxIdlePerHost) it->second.push_back(std::move(conn));
}

}  // namespace talmora::patcher
