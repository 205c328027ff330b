/*
 * An HTTP GET server on loopback that serves byte strings stored by path. Per-path queued Answers
 * can force a status, ignore or shift a Range, or shorten, cut, stall or corrupt the body. Each
 * request is logged and then takes the front queued answer for its path. A content provider
 * streams the chosen span in 64 KiB blocks, applying that answer's faults. One mutex guards the
 * shared state. The destructor sets stopping and notifies so that stalled providers wake before
 * server.stop and the join. TestKey wraps an OpenSSL Ed25519 key for signing manifests, and
 * Sha256Hex names stored files by their hash.
 */
#include "support/http_test_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/httplib_listen.h"

namespace talmora::testing {
namespace {

// The most bytes one call of the content provider writes.
constexpr size_t block = 64 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// "bytes=a-b" or "bytes=a-" against a content of `size` bytes: [begin, end), or nullopt
// when the range cannot be served.
std::optional<std::pair<int64_t, int64_t>> parseRange(std::string_view header, int64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos)
    return std::nullopt;
  // With no number after the dash, the range runs to the last byte.
  int64_t first = 0, last = size - 1;
  auto number = [](std::string_view s, int64_t& out) {
    return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{};
  };
  // An empty start is refused, so suffix ranges such as "bytes=-3" get 416.
  if (!number(header.substr(0, dash), first)) return std::nullopt;
  if (dash + 1 < header.size() && !number(header.substr(dash + 1), last)) return std::nullopt;
  // For 10 bytes, "bytes=2-5" gives [2,6), "bytes=7-" gives [7,10), "bytes=3-99" is clamped to
  // [3,10), and "bytes=10-" is refused. On empty content every range is refused.
  if (first >= size || last < first) return std::nullopt;
  return std::pair{first, std::min(last + 1, size)};
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpTestServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards content, answers, log and stopping.
  mutable std::mutex mu;
  std::condition_variable stopped;  // wakes stalls when the server goes down
  bool stopping = false;
  // The bytes are held by shared_ptr so a response in flight keeps them even if Put replaces or
  // Remove erases the path. std::less<> allows lookup by string_view.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> content;
  // Each entry pairs an answer with the requests it has left. A negative count never reaches zero,
  // so that answer stays at the front.
  std::map<std::string, std::deque<std::pair<Answer, int>>, std::less<>> answers;
  std::vector<RecordedRequest> log;

  // Records the request and takes its answer.
  std::pair<Answer, std::shared_ptr<const std::string>> admit(const httplib::Request& req,
                                                              const std::string& path) {
    RecordedRequest record{.path = path};
    for (const auto& header : req.headers) record.headers.emplace_back(header);
    std::lock_guard lock(mu);
    log.push_back(std::move(record));
    Answer answer;
    if (auto it = answers.find(path); it != answers.end() && !it->second.empty()) {
      auto& [queued, times] = it->second.front();
      answer = queued;
      // With times 2, the first request leaves 1, and the second leaves 0 and pops it, so the next
      // queued answer or the plain content follows.
      if (times > 0 && --times == 0) it->second.pop_front();
    }
    auto found = content.find(path);
    return {answer, found == content.end() ? nullptr : found->second};
  }

  // Sleeps for `pause` unless the server stops first.
  void pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mu);
    stopped.wait_for(lock, pause, [&] { return stopping; });
  }

  void handle(const httplib::Request& req, httplib::Response& res);
};

void HttpTestServer::State::handle(const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, not by the library, so that they can be refused or ignored.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Stored paths have no leading slash: "/files/ab" is looked up as "files/ab".
  const std::string path = req.path.starts_with('/') ? req.path.substr(1) : req.path;
  auto [answer, data] = admit(req, path);
  const int64_t size = data ? static_cast<int64_t>(data->size()) : 0;
  // A forced status wins even when content exists, and missing content gives 404. A forced 416
  // also carries Content-Range, with size 0 when nothing is stored.
  if (answer.status > 0 || !data) {
    res.status = answer.status > 0 ? answer.status : 404;
    if (res.status == 416) res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  int64_t begin = 0, end = size;
  res.status = 200;
  if (req.has_header("Range") && !answer.ignoreRange) {
    auto range = parseRange(req.get_header_value("Range"), size);
    if (!range) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    std::tie(begin, end) = *range;
    // rangeFrom moves the start while keeping the end. For "bytes=4-" on 10 bytes with rangeFrom
    // 2, the header says "bytes 2-9/10".
    if (answer.rangeFrom >= 0) begin = std::min(answer.rangeFrom, end);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                        std::to_string(end - 1) + "/" + std::to_string(size));
  }
  int64_t length = end - begin;
  // shortAfter shrinks the length sent, while Content-Range still names the full span. A range of
  // 0-9 with shortAfter 4 sends 4 bytes under "bytes 0-9/10".
  if (answer.shortAfter >= 0) length = std::min(length, answer.shortAfter);
  // An empty span, for instance shortAfter 0, is sent as an empty body without a content provider.
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // The flag is shared by every provider call of this one response, so the stall happens only
  // once.
  auto stalled = std::make_shared<bool>(false);
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [this, answer, data, begin, stalled](size_t offset, size_t left, httplib::DataSink& sink) {
        const auto at = static_cast<int64_t>(offset);
        size_t n = std::min(left, block);
        if (answer.cutAfter >= 0) {
          // Returning false at or past cutAfter ends the body early.
          if (at >= answer.cutAfter) return false;  // hang up mid-body
          // Blocks end exactly at cutAfter. With cutAfter 100000, the calls send 65536 bytes, then
          // 34464, and the third returns false.
          n = std::min(n, static_cast<size_t>(answer.cutAfter - at));
        }
        if (answer.stallAfter >= 0 && !*stalled) {
          if (at >= answer.stallAfter) {
            *stalled = true;
            pause(answer.stall);
          } else {
            // Blocks before the stall stop exactly at stallAfter, so the pause falls at that byte
            // offset.
            n = std::min(n, static_cast<size_t>(answer.stallAfter - at));
          }
        }
        // The provider's offset counts from the start of the span, so begin is added to find the
        // stored byte.
        std::string bytes = data->substr(static_cast<size_t>(begin + at), n);
        if (answer.wrongBytes) {
          // Each byte is inverted, so the length stays right while the content is wrong.
          for (char& c : bytes) c = static_cast<char>(~c);
        }
        return sink.write(bytes.data(), bytes.size());
      });
}

HttpTestServer::HttpTestServer() : state_(std::make_shared<State>()) {
  State& s = *state_;
  // A pool of 64 workers lets stalled or kept-alive connections run alongside other requests.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  s.server.set_keep_alive_timeout(1);
  s.server.set_keep_alive_max_count(1000);
  s.server.Get(".*",
               [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  s.port = ListenOnLoopback(s.server, s.thread, "test server");
}

// stopping is set under the lock and the pause waits are woken before server.stop, so the join
// does not wait out a stall.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->server.stop();
  state_->thread.join();
}

std::string HttpTestServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int HttpTestServer::Port() const { return state_->port; }

// Replacing a path's bytes leaves responses already streaming the old bytes unchanged.
void HttpTestServer::Put(std::string path, std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(state_->mu);
  state_->content[std::move(path)] = std::move(data);
}

// The content is stored as "files/<lowercase SHA-256 hex>", and that hash is returned.
std::string HttpTestServer::PutFile(std::string bytes) {
  std::string hash = Sha256Hex(bytes);
  Put("files/" + hash, std::move(bytes));
  return hash;
}

void HttpTestServer::PublishManifest(const TestKey& key, std::string document) {
  // The signature is stored before the manifest, so once the new manifest can be fetched, its
  // signature already can too.
  Put("manifest.json.sig", key.Sign(document));
  Put("manifest.json", std::move(document));
}

void HttpTestServer::Remove(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->content.erase(path);
}

// A count of zero queues nothing, and a negative count repeats the answer for every later request.
void HttpTestServer::Queue(const std::string& path, Answer answer, int times) {
  if (times == 0) return;
  std::lock_guard lock(state_->mu);
  state_->answers[path].emplace_back(answer, times);
}

// Matches stored paths exactly, with no leading slash.
int HttpTestServer::Requests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  return static_cast<int>(std::ranges::count(state_->log, path, &RecordedRequest::path));
}

std::vector<RecordedRequest> HttpTestServer::Received(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedRequest> out;
  std::ranges::copy_if(state_->log, std::back_inserter(out),
                       [&](const RecordedRequest& r) { return r.path == path; });
  return out;
}

std::vector<RecordedRequest> HttpTestServer::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

// Each construction makes a new random key, and a failed generation throws.
TestKey::TestKey() : pkey_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (pkey_ == nullptr) throw std::runtime_error("test key: Ed25519 key generation failed");
}

// The same seed always gives the same key.
TestKey::TestKey(const std::array<unsigned char, 32>& seed)
    : pkey_(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())) {}

std::string TestKey::PublicHex() const {
  std::string hex;
  for (unsigned char c : Public()) hex += fmt::format("{:02x}", c);
  return hex;
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

// An Ed25519 public key is 32 raw bytes.
std::vector<unsigned char> TestKey::Public() const {
  std::vector<unsigned char> out(32);
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), out.data(), &len);
  return out;
}

// Ed25519 signs the whole message without a separate digest, so no digest is named, and the raw
// signature is 64 bytes.
std::string TestKey::Sign(std::string_view document) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1) {
    throw std::runtime_error("test key: signing failed");
  }
  return sig;
}

// Returns 64 lowercase hexadecimal characters, high nibble first.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace talmora::testing
