// An update server for tests: a real HTTP server in this process on 127.0.0.1 (a random
// free port) that serves a site from memory and misbehaves on request.
//
//   HttpTestServer server;
//   std::string hash = server.PutFile("content");            // files/<sha256>
//   server.PublishManifest(key, R"({"format":1, ...})");      // manifest.json + .sig
//   server.Put("base/base-1.zip", zipBytes);                  // any other path
//   server.Queue("manifest.json", Answer::Status(503), 2);    // two 503s, then normal
//   updater.BaseURL = server.URL();
//
// Paths are written without the leading "/" ("files/ab12..."). Every GET is recorded
// (path, headers) before it is answered. A plain answer serves the content with status 200;
// a single range "bytes=a-b" or "bytes=a-" is answered 206 with Content-Range, and a range
// that starts at or past the end is answered 416 with "Content-Range: bytes */<size>".
// Unknown paths answer 404. Queued answers replace the plain one, one per request, in the
// order queued (see Answer); they can combine, e.g. a stall that also sends wrong bytes.
//
// All members are safe from any thread. Stalls end early when the server is destroyed.
// Destroy HTTP clients that keep connections open before the server: the server waits for
// open keep-alive connections (at most a second each) when it stops.
#pragma once

#include <array>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmora::testing {

// One scripted answer. Fields left at their defaults behave plainly.
struct Answer {
  int status = 0;           // > 0: this status, empty body (416 adds "bytes */<size>")
  int64_t cutAfter = -1;    // >= 0: announce the full length, send this many bytes, hang up
  int64_t shortAfter = -1;  // >= 0: an honest answer whose body has only this many bytes
  int64_t stallAfter = -1;  // >= 0: after this many bytes, send nothing for `stall`
  std::chrono::milliseconds stall{};
  bool ignoreRange = false;  // 200 and the whole content even for a Range request
  bool wrongBytes = false;   // the right length, every byte inverted
  int64_t rangeFrom = -1;    // >= 0: answer a Range request from this offset instead

  static Answer Status(int code) { return {.status = code}; }
  static Answer CutAfter(int64_t bytes) { return {.cutAfter = bytes}; }
  static Answer Short(int64_t bytes) { return {.shortAfter = bytes}; }
  static Answer Stall(int64_t afterBytes, std::chrono::milliseconds pause) {
    return {.stallAfter = afterBytes, .stall = pause};
  }
  static Answer IgnoreRange() { return {.ignoreRange = true}; }
  static Answer WrongBytes() { return {.wrongBytes = true}; }
  static Answer RangeFrom(int64_t offset) { return {.rangeFrom = offset}; }
};

// What the server received.
struct RecordedRequest {
  std::string path;  // without the leading "/"
  std::vector<std::pair<std::string, std::string>> headers;

  // The header's value, or nullopt when absent (names compared ignoring ASCII case).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

// An Ed25519 key pair made fresh for a test, to sign the site's documents.
class TestKey {
 public:
  TestKey();
  // A fixed key from its 32-byte private seed, for a program built with its public key.
  explicit TestKey(const std::array<unsigned char, 32>& seed);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  [[nodiscard]] std::vector<unsigned char> Public() const;          // 32 bytes
  [[nodiscard]] std::string Sign(std::string_view document) const;  // 64 raw bytes
  [[nodiscard]] std::string PublicHex() const;

 private:
  void* pkey_;  // EVP_PKEY
};

// Lower-case hex SHA-256 of `bytes`.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  [[nodiscard]] std::string URL() const;
  [[nodiscard]] int Port() const;

  // Serves `bytes` at `path` (replacing what was there).
  void Put(std::string path, std::string bytes);
  // Serves `bytes` at "files/<sha256>" and returns the sha256.
  std::string PutFile(std::string bytes);
  // Serves `document` as manifest.json with its signature by `key` as manifest.json.sig.
  void PublishManifest(const TestKey& key, std::string document);
  void Remove(const std::string& path);

  // The next `times` requests of `path` get `answer`, after the answers queued before it;
  // `times` < 0 keeps it for every later request.
  void Queue(const std::string& path, Answer answer, int times = 1);

  [[nodiscard]] int Requests(std::string_view path) const;
  // Requests of `path`, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> Received(std::string_view path) const;
  // Every request, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> Received() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talmora::testing
