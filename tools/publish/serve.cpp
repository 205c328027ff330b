/*
 * Serves a site folder over HTTP to the launcher. Serve checks the address and folder, builds an
 * httplib server with its own thread pool, routes every GET to answer and logs each request.
 * answer lets through only site names that resolve inside the root, applies a single byte range by
 * its own rules, and streams the bytes through sendFile in blocks. A stopper thread waits for ctx
 * and stops the server, and Serve returns once the accept loop ends.
 */
#include "tools/publish/serve.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "core/host_port.h"
#include "manifest/manifest.h"
#include "tools/publish/site.h"

namespace talmora::publish {
namespace fs = std::filesystem;
namespace {

// Each content-provider call reads and sends at most this many bytes.
constexpr size_t sendBlock = 256 * 1024;
// The launcher opens up to 32 downloads and 8 package ranges at once, each on a
// connection of its own that it keeps open.
constexpr int serverThreads = 64;

// Exactly 64 lowercase hex characters, the length of a SHA-256 digest in hex.
bool isHexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The names the launcher asks for; everything else is not part of a site.
bool isSiteName(std::string_view name) {
  // Each document is allowed under its own name and under that name followed by the signature
  // suffix.
  for (std::string_view doc : {manifestName, baseName}) {
    if (name == doc) return true;
    if (name.starts_with(doc) && name.substr(doc.size()) == signatureSuffix) return true;
  }
  if (name.starts_with("files/")) return isHexDigest(name.substr(6));
  return manifest::IsBaseKey(name);
}

// The file for a request path, only when it is a site name and, links resolved, lies
// inside the site folder.
std::optional<fs::path> resolve(const fs::path& root, std::string_view requestPath) {
  if (!requestPath.starts_with('/')) return std::nullopt;
  const std::string_view name = requestPath.substr(1);
  if (!isSiteName(name)) return std::nullopt;
  std::error_code ec;
  // canonical resolves links and "..", and fails for a missing file, which becomes a 404.
  const fs::path real = fs::canonical(root / fs::path(name), ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // root is canonical as well, so a component-wise prefix test shows whether the real file lies
  // under it.
  auto [end, _] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (end != root.end()) return std::nullopt;
  return real;
}

struct byteRange {
  int64_t first = 0;
  int64_t end = 0;  // one past the last byte
};

enum class RangeAnswer { Whole, Part, Unsatisfiable };

// Refuses empty text and negative numbers.
bool number(std::string_view s, int64_t& out) {
  return !s.empty() && std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc{} &&
         out >= 0;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else, several ranges included, is
// answered with the whole file, as a server that ignores Range would.
RangeAnswer parseRange(std::string_view header, int64_t size, byteRange& out) {
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) {
    return RangeAnswer::Whole;
  }
  header.remove_prefix(6);
  const size_t dash = header.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  const std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
  int64_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last)) return RangeAnswer::Whole;
    // A suffix of zero bytes, or any suffix of an empty file, selects nothing.
    if (last == 0 || size == 0) return RangeAnswer::Unsatisfiable;
    out = {std::max<int64_t>(0, size - last), size};
    return RangeAnswer::Part;
  }
  if (!number(a, first)) return RangeAnswer::Whole;
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return RangeAnswer::Whole;
  }
  if (first >= size) return RangeAnswer::Unsatisfiable;
  // The end is clamped to the file size, so a range past the end is shortened.
  out = {first, std::min(last + 1, size)};
  return RangeAnswer::Part;
}

// The stream is shared by every call of the provider. Each call seeks to the range start plus the
// provider's offset, so the calls need not continue where the last one stopped.
void sendFile(httplib::Response& res, const fs::path& path, byteRange range, bool json) {
  auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
  const int64_t length = range.end - range.first;
  res.set_content_provider(
      static_cast<size_t>(length), json ? "application/json" : "application/octet-stream",
      [in, first = range.first](size_t offset, size_t left, httplib::DataSink& sink) {
        std::string block(std::min(left, sendBlock), '\0');
        in->seekg(first + static_cast<int64_t>(offset));
        in->read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in->gcount() <= 0) return false;  // the file shrank under us: hang up
        return sink.write(block.data(), static_cast<size_t>(in->gcount()));
      });
}

void answer(const fs::path& root, const httplib::Request& req, httplib::Response& res) {
  // Ranges are answered here, with the site's own rules, not by the library.
  const_cast<httplib::Request&>(req).ranges.clear();
  const auto path = resolve(root, req.path);
  if (!path) {
    res.status = 404;
    return;
  }
  std::error_code ec;
  const auto size = static_cast<int64_t>(fs::file_size(*path, ec));
  if (ec) {
    res.status = 404;
    return;
  }
  // Every found file advertises range support, whole answers included.
  res.set_header("Accept-Ranges", "bytes");
  byteRange range{0, size};
  res.status = 200;
  if (req.has_header("Range")) {
    switch (parseRange(req.get_header_value("Range"), size, range)) {
      case RangeAnswer::Unsatisfiable:
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
      case RangeAnswer::Part:
        res.status = 206;
        res.set_header("Content-Range",
                       fmt::format("bytes {}-{}/{}", range.first, range.end - 1, size));
        break;
      case RangeAnswer::Whole:
        range = {0, size};
        break;
    }
  }
  // Only a zero-byte file reaches here, since a Part range is never empty; it gets an empty body
  // without the file being opened.
  if (range.end == range.first) {
    res.set_content("", "application/octet-stream");
    return;
  }
  // Files ending in .json are sent as JSON, and everything else as raw bytes.
  sendFile(res, *path, range, path->extension() == ".json");
}

void logRequest(const core::Logger& log, const httplib::Request& req,
                const httplib::Response& res) {
  const std::string length = res.get_header_value("Content-Length");
  log.Info("request", {{"method", req.method},
                       {"path", req.path},
                       {"status", res.status},
                       {"bytes", length.empty() ? "0" : length},
                       {"range", req.get_header_value("Range")},
                       {"remote", req.remote_addr}});
}

}  // namespace

core::Status Serve(const core::Context& ctx, const ServeOptions& options, const core::Logger& log) {
  auto address = core::SplitHostPort(options.Listen);
  if (!address) return core::Fail(address.error());
  int64_t port = 0;
  // Port 0 asks for any free port; the one bound is put in the logged URL.
  if (!number(address->Port, port) || port > 65535) {
    return core::Failf("address {}: invalid port", options.Listen);
  }
  std::error_code ec;
  const fs::path root = fs::canonical(options.SiteDir, ec);
  if (ec || !fs::is_directory(root))
    return core::Failf("{} is not a folder", options.SiteDir.string());

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
  // Allows up to 1000 requests on one kept-open connection.
  server.set_keep_alive_max_count(1000);
  server.Get(".*", [&root](const httplib::Request& req, httplib::Response& res) {
    answer(root, req, res);
  });
  server.set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
    logRequest(log, req, res);
  });
  const int bound = port == 0 ? server.bind_to_any_port(address->Host)
                              : (server.bind_to_port(address->Host, static_cast<int>(port))
                                     ? static_cast<int>(port)
                                     : -1);
  if (bound <= 0) return core::Failf("cannot listen on {}", options.Listen);
  const std::string url =
      fmt::format("http://{}/", core::JoinHostPort(address->Host, std::to_string(bound)));
  log.Info("serving", {{"dir", root.string()}, {"url", url}});
  // endWatch is called once listening has ended, so the stopper's Wait returns even when ctx is
  // never cancelled, and the jthread can be joined.
  auto [watch, endWatch] = core::WithCancel(ctx);
  std::atomic<bool> ended{false};
  // Declared after server, so it is joined before server is destroyed.
  std::jthread stopper([&server, &ended, watch = watch] {
    watch.Wait();
    // stop() does nothing until the accept loop runs, so it is repeated until the loop
    // has ended.
    while (!ended) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  server.listen_after_bind();
  // Ends the stopper's retry loop once the accept loop has returned.
  ended = true;
  endWatch();
  return {};
}

}  // namespace talmora::publish
