/*
 * Implements HttpClient on libcurl. Do parses the URL, builds the header list and takes a pooled
 * easy/multi pair for the URL's origin. It then configures that pair with the transfer's callbacks
 * and the client's limits, and drives the multi handle in a poll loop until curl finishes, the
 * context ends, a sink refuses or one of the client's own timeouts trips. Afterwards it drains
 * curl's result, delivers the head of a body-less answer, resets the handle and returns it to the
 * pool. Errors are then chosen in a fixed order: sink, cancellation, own limit, discard, curl.
 * Proxy settings are read from the environment once, when the client is built.
 */
#include "patcher/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/ascii.h"
#include "core/text.h"
#include "patcher/internal/http_pool.h"
#include "patcher/internal/http_transfer.h"

namespace talmora::patcher {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Large blocks keep the number of write calls down on fast links; one per transfer.
constexpr long bodyBufferSize = 256 * 1024;
// Upper bound on a single poll. The connect and TLS limits are not counted in nextWait, so they
// are looked at least once a second.
constexpr milliseconds maxPollWait{1000};

// Called from the constructor and from the static CheckURL, so curl is initialised before any URL
// parsing or transfer.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The upper-case name wins, and an empty value counts as unset: HTTP_PROXY="" with http_proxy set
// yields the lower-case value.
std::string firstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

struct ParsedURL {
  std::string scheme;
  std::string host;
};

// Parts that curl cannot return stay empty, so a URL without a usable scheme fails the http/https
// check below.
core::Expected<ParsedURL> parseURL(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), &curl_url_cleanup);
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return core::Failf("parse {}: {}", core::Quote(url), curl_url_strerror(rc));
  }
  ParsedURL out;
  for (auto [part, field] :
       {std::pair{CURLUPART_SCHEME, &out.scheme}, {CURLUPART_HOST, &out.host}}) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) == CURLUE_OK) *field = value;
    curl_free(value);
  }
  if (out.scheme != "http" && out.scheme != "https") {
    return core::Failf("parse {}: unsupported protocol scheme {}", core::Quote(url),
                       core::Quote(out.scheme));
  }
  return out;
}

// Requests to the machine itself never go through a proxy.
bool isLoopback(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

}  // namespace

// Matching ignores ASCII case and keeps the existing spelling and position: with "Range" present,
// SetHeader("range", v) replaces only the value of "Range".
void Request::SetHeader(std::string name, std::string value) {
  for (auto& [key, old] : Headers) {
    if (core::EqualAsciiFold(key, name)) {
      old = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> ResponseHead::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (core::EqualAsciiFold(key, name)) return value;
  }
  return std::nullopt;
}

// Member order matters: options is declared before pool, so pool is built from the caller's
// maxIdlePerHost.
struct HttpClient::Impl {
  HttpOptions options;
  std::string httpProxy = firstEnv("HTTP_PROXY", "http_proxy");
  std::string httpsProxy = firstEnv("HTTPS_PROXY", "https_proxy");
  std::string noProxy = firstEnv("NO_PROXY", "no_proxy");
  connectionPool pool{options.maxIdlePerHost};

  explicit Impl(HttpOptions opts) : options(opts) {}

  // An empty string turns proxying off for that request; otherwise the proxy is chosen by the
  // URL's scheme.
  std::string proxyFor(const ParsedURL& url) const {
    if (isLoopback(url.host)) return {};
    return url.scheme == "https" ? httpsProxy : httpProxy;
  }

  void configure(CURL* easy, Transfer& t, const ParsedURL& url, curl_slist* headers) const;
  std::optional<std::string> expired(const Transfer& t, Clock::time_point now) const;
  milliseconds nextWait(const Transfer& t, Clock::time_point now) const;
};

void HttpClient::Impl::configure(CURL* easy, Transfer& t, const ParsedURL& url,
                                 curl_slist* headers) const {
  // The reset clears whatever a previous request left on a reused pooled handle before this
  // request's options go on.
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, t.req.URL.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // The header list and `t` must outlive the transfer; Do keeps both alive until the handle is
  // removed and reset.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, bodyBufferSize);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
  // Setting the proxy ourselves (empty: none) also stops libcurl from reading the
  // environment on its own, where it would ignore upper-case HTTP_PROXY.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyFor(url).c_str());
  // A null NOPROXY clears the exclusion list instead of passing an empty one.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // With connect 10 s and TLS 15 s, curl's single connect phase is capped at 25,000 ms.
  if (options.connectTimeout.count() > 0 && options.tlsTimeout.count() > 0) {
    // libcurl times connect and handshake as one phase; this bounds both together, and
    // `expired` holds each to its own limit on the first connection of a request.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((options.connectTimeout + options.tlsTimeout).count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &socketCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &prereqCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
}

// Why the transfer must stop now for one of the client's own limits, if it must.
std::optional<std::string> HttpClient::Impl::expired(const Transfer& t,
                                                     Clock::time_point now) const {
  // The connect and TLS checks apply only while no request has ever been sent on this transfer. A
  // connect time of 0 means not yet connected: with a 10 s limit and 11 s elapsed, that is
  // "connect timeout".
  if (!t.everSent) {
    curl_off_t connectUs = 0, handshakeUs = 0;
    curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
    const auto connected = t.started + std::chrono::microseconds(connectUs);
    if (options.connectTimeout.count() > 0 && connectUs == 0 &&
        now - t.started > options.connectTimeout) {
      return "connect timeout";
    }
    // The TLS limit is counted from the moment the TCP connect finished, and only for https URLs
    // whose handshake time is still 0.
    if (options.tlsTimeout.count() > 0 && connectUs > 0 && handshakeUs == 0 &&
        t.req.URL.starts_with("https:") && now - connected > options.tlsTimeout) {
      return "TLS handshake timeout";
    }
  }
  // requestSent is stamped by prereqCallback, and statusSeen is cleared there too, so each
  // request, including one after a redirect, gets its own header window.
  if (options.headerTimeout.count() > 0 && t.requestSent && !t.statusSeen &&
      now - *t.requestSent > options.headerTimeout) {
    return "timeout awaiting response headers";
  }
  // lastData is refreshed by header lines and body blocks, so the stall clock runs from the last
  // byte of either.
  if (t.req.Stall.count() > 0 && t.statusSeen && now - t.lastData > t.req.Stall) {
    return fmt::format(
        "no data received for {}",
        core::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(t.req.Stall)));
  }
  return std::nullopt;
}

// How long the loop may sleep before one of the limits needs another look.
milliseconds HttpClient::Impl::nextWait(const Transfer& t, Clock::time_point now) const {
  // Each active deadline can only lower the wait, and never below 1 ms: a header deadline 250.3 ms
  // away gives 251 ms, and one already past gives 1 ms.
  auto wait = maxPollWait;
  auto until = [&](Clock::time_point when) {
    auto left = std::chrono::ceil<milliseconds>(when - now);
    wait = std::clamp(left, milliseconds(1), wait);
  };
  if (options.headerTimeout.count() > 0 && t.requestSent && !t.statusSeen) {
    until(*t.requestSent + options.headerTimeout);
  }
  if (t.req.Stall.count() > 0 && t.statusSeen) {
    until(t.lastData + std::chrono::duration_cast<Clock::duration>(t.req.Stall));
  }
  return wait;
}

HttpClient::HttpClient(HttpOptions options) {
  globalInit();
  impl = std::make_unique<Impl>(options);
}

HttpClient::~HttpClient() = default;

core::Status HttpClient::CheckURL(std::string_view url) {
  globalInit();
  auto parsed = parseURL(url);
  if (!parsed) return core::Fail(parsed.error());
  return {};
}

core::Status HttpClient::Do(const Request& req, const HeadFunc& onHead) {
  const auto failure = [&](const auto& reason) {
    return core::Failf("Get {}: {}", core::Quote(req.URL), reason);
  };
  auto url = parseURL(req.URL);
  if (!url) return core::Fail(url.error());
  // An already-ended context fails before any connection is taken from the pool.
  if (auto err = req.Ctx.Err()) return failure(*err);

  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, &curl_slist_free_all);
  // Only the caller's headers go out: no default Accept.
  headers.reset(curl_slist_append(headers.release(), "Accept:"));
  for (const auto& [name, value] : req.Headers) {
    // Ownership of the list passes to curl_slist_append, and the head it returns is taken back.
    headers.reset(curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }

  // The pool key is the scheme, host and port part of the URL, so only requests to the same origin
  // reuse a handle.
  const std::string key(origin(req.URL));
  std::unique_ptr<Conn> conn = impl->pool.acquire(key);
  Transfer t{.req = req, .onHead = onHead, .easy = conn->easy};
  impl->configure(conn->easy, t, *url, headers.get());
  curl_multi_add_handle(conn->multi, conn->easy);

  std::optional<std::string> stopped;
  std::optional<core::Error> canceled;
  {
    CURLM* multi = conn->multi;
    // The loop reads this flag, not the context, whose lock all workers share.
    std::atomic<bool> ended{false};
    // The callback may run on another thread: it only sets the flag and wakes curl_multi_poll so
    // the loop notices at once.
    auto wake = req.Ctx.OnDone([&ended, multi] {
      ended = true;
      curl_multi_wakeup(multi);
    });
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      // A sink that refuses ends the transfer as a refusal inside curl's callback would.
      if (!t.handOver()) break;
      if (mc != CURLM_OK) {
        stopped = curl_multi_strerror(mc);
        break;
      }
      // No running transfers means curl has finished, successfully or not; the result is read
      // below.
      if (running == 0) break;
      if (ended) {
        canceled = req.Ctx.Err().value_or(core::ErrCanceled);
        break;
      }
      const auto now = Clock::now();
      if ((stopped = impl->expired(t, now))) break;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(impl->nextWait(t, now).count()),
                      nullptr);
    }
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  // Draining every queued message keeps none left on the multi handle; the last DONE message
  // supplies the result.
  while (CURLMsg* msg = curl_multi_info_read(conn->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  // A body-less answer never reached the write callback.
  if (result == CURLE_OK && !t.headDelivered && !canceled && !stopped) t.deliverHead();
  curl_multi_remove_handle(conn->multi, conn->easy);
  // Nothing of this transfer (callbacks, error buffer) may stay reachable from the pool.
  curl_easy_reset(conn->easy);
  // The pool may keep the handle or destroy it when that origin already has maxIdlePerHost idle
  // handles.
  impl->pool.release(key, std::move(conn));

  // limitCanceled means the rate limit's wait gave up because the context ended, so it reports as
  // a cancellation.
  if (t.limitCanceled && !canceled) canceled = req.Ctx.Err().value_or(core::ErrCanceled);
  if (t.sinkErr) return core::Fail(*t.sinkErr);
  if (canceled) return failure(*canceled);
  if (stopped) return failure(*stopped);
  // The write callback aborted on purpose after discarding the unwanted body, so curl's resulting
  // write error is not reported.
  if (t.discardedEnough) return {};
  if (result != CURLE_OK) {
    // curl's detailed error buffer is preferred over the generic text for the code.
    return failure(t.errorText[0] != '\0' ? std::string(t.errorText) : curl_easy_strerror(result));
  }
  return {};
}

std::shared_ptr<HttpClient> NewHTTPClient() {
  return std::make_shared<HttpClient>(HttpOptions{.connectTimeout = milliseconds(10'000),
                                                  .tlsTimeout = milliseconds(15'000),
                                                  .headerTimeout = milliseconds(30'000),
                                                  .maxIdlePerHost = 8});
}

HttpClient& defaultHTTPClient() {
  // A function-local static with zero durations (no own timeouts) and the default of 2 idle
  // connections per host.
  static HttpClient client(HttpOptions{});
  return client;
}

}  // namespace talmora::patcher
