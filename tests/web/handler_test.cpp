/*
 * Tests the web Handler, which serves an embedded page tree over httplib. The tests also cover the
 * tree's lookup helpers, Files, Find and ContentType. The fixture registers Handler on a server
 * bound to a free loopback port, runs it on a thread and stops it at teardown. Raw writes exact
 * request bytes through a plain asio socket, so targets reach the server without any client
 * rewriting them, and it reads back the status, headers and body. The tests check file bytes and
 * types, HEAD, refused methods, the headers every answer must carry, and that no target reaches a
 * file outside the tree.
 */
#include "web/handler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "web/internal/files.h"

namespace talmora::web {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode. A file that cannot be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Compares header names ignoring case; strings of different lengths are never equal.
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// An answer as it came off the wire.
struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const {
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      // Drops the CR of each CRLF line ending so that values compare cleanly.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t colon = line.find(':');
      // Lines without a colon, such as the status line, are skipped, and the first matching header
      // wins.
      if (colon == std::string::npos || !equalsIgnoreCase(line.substr(0, colon), name)) continue;
      // Skips the spaces after the colon to return just the value.
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return std::nullopt;
  }
};

class WebHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    Handler(server);
    // Port 0 is not expected; a failed bind stops the test here.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks until server.stop() is called in TearDown.
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
  }

  [[nodiscard]] httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }

  enum class ReadBody { ByContentLength, UntilClose };

  // Sends `request` byte for byte (no client in between to clean up the target) and reads
  // the answer: its body by Content-Length, or everything the server sends until it closes.
  [[nodiscard]] RawAnswer Raw(const std::string& request,
                              ReadBody read = ReadBody::ByContentLength) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    asio::write(socket, asio::buffer(request));
    std::string reply;
    asio::error_code ec;
    // read_until can read past the delimiter, so `reply` may already hold part of the body.
    // headEnd is the index just past "\r\n\r\n".
    const size_t headEnd = asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
    RawAnswer answer;
    if (ec) return answer;
    // Cutting at headEnd - 2 keeps the CRLF of the last header line and drops the blank line after
    // it.
    answer.head = reply.substr(0, headEnd - 2);
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    answer.status = std::stoi(answer.head.substr(answer.head.find(' ') + 1, 3));
    if (read == ReadBody::UntilClose) {
      // Reads until the server closes; the end-of-file error that ends this read is expected and
      // ignored.
      asio::read(socket, asio::dynamic_buffer(reply), ec);
    } else {
      // A missing Content-Length counts as 0 bytes.
      const size_t length = std::stoul(answer.Header("content-length").value_or("0"));
      // Reads only what is still missing. For example, headEnd 120, length 1000 and 300 bytes
      // already read means 820 more bytes.
      if (reply.size() < headEnd + length) {
        asio::read(socket, asio::dynamic_buffer(reply),
                   asio::transfer_exactly(headEnd + length - reply.size()), ec);
      }
    }
    answer.body = reply.substr(headEnd);
    return answer;
  }

  [[nodiscard]] RawAnswer Get(const std::string& target) const {
    // Connection: close makes the server end the connection after one answer.
    return Raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }

  httplib::Server server;
  std::thread serving;
  int port = 0;
};

TEST(WebFiles, EveryFileOfThePageTreeIsEmbeddedByteForByte) {
  const fs::path root = TALMORA_PAGE_FILES_DIR;
  std::set<std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses forward slashes, the form of the paths Find is given.
    const std::string path = entry.path().lexically_relative(root).generic_string();
    onDisk.insert(path);
    const File* file = Find(path);
    ASSERT_NE(file, nullptr) << path << " is in the page folder but not embedded";
    EXPECT_EQ(file->bytes, readFile(entry.path())) << path;
  }
  // Every file on disk was found, and the counts match, so nothing else is embedded.
  EXPECT_EQ(Files().size(), onDisk.size());
  EXPECT_TRUE(onDisk.contains("index.html"));
  EXPECT_TRUE(onDisk.contains("assets/README.txt"));
}

TEST(WebFiles, FindTakesOnlyExactRelativePaths) {
  // Find does no normalising. A leading slash or dot, a "..", a different case, a trailing slash,
  // a folder name, an empty path or a backslash all find nothing.
  for (const char* path : {"/index.html", "./index.html", "assets/../index.html", "INDEX.HTML",
                           "index.html/", "assets", "assets/", "", "assets\\README.txt"}) {
    EXPECT_EQ(Find(path), nullptr) << path;
  }
}

TEST(WebFiles, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched ignoring case ("LOGO.PNG"). A name that is only an extension, a file
  // with no extension, and an extension that belongs to a folder name all give the binary default.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"assets/README.txt", "text/plain; charset=utf-8"},
      {"assets/logo.png", "image/png"},
      {"assets/LOGO.PNG", "image/png"},
      {"assets/icon.svg", "image/svg+xml"},
      {"assets/back.jpg", "image/jpeg"},
      {"assets/talmora.woff2", "font/woff2"},
      {"assets/talmora.woff", "font/woff"},
      {"assets/data.bin", "application/octet-stream"},
      {"assets/LICENSE", "application/octet-stream"},
      {"assets/.png", "application/octet-stream"},
      {"assets.png/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentType(c.path), c.type) << c.path;
}

TEST_F(WebHandler, ServesEveryEmbeddedFileByteIdenticalWithItsType) {
  auto client = Client();
  struct Case {
    std::string target;
    std::string_view file;
  };
  // "/" serves index.html, and the query string does not change which file is served.
  std::vector<Case> cases{{"/", "index.html"}, {"/index.html?from=launcher", "index.html"}};
  for (const File& file : Files()) cases.push_back({"/" + std::string(file.path), file.path});
  for (const Case& c : cases) {
    const File* file = Find(c.file);
    ASSERT_NE(file, nullptr);
    auto res = client.Get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, 200) << c.target;
    EXPECT_EQ(res->get_header_value("Content-Type"), file->contentType) << c.target;
    EXPECT_EQ(res->body, file->bytes) << c.target;
  }
}

TEST_F(WebHandler, HeadAnswersLikeGetWithoutTheBody) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  // Read until the server closes: any byte after the headers would be a body.
  RawAnswer head = Raw("HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                       ReadBody::UntilClose);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.Header("content-length"), std::to_string(index->bytes.size()));
  EXPECT_EQ(head.body, "");

  RawAnswer missing = Raw("HEAD /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          ReadBody::UntilClose);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(WebHandler, OtherMethodsAreRefusedWithAllow) {
  auto client = Client();
  struct Case {
    const char* method;
    httplib::Result result;
  };
  // Each request is sent while the array is built, in order, over the same client.
  Case cases[] = {
      {"POST", client.Post("/index.html", "{}", "application/json")},
      {"PUT", client.Put("/index.html", "x", "text/plain")},
      {"PATCH", client.Patch("/index.html", "x", "text/plain")},
      {"DELETE", client.Delete("/index.html")},
      {"OPTIONS", client.Options("/")},
      {"POST to a missing file", client.Post("/missing", "", "text/plain")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.result) << c.method;
    EXPECT_EQ(c.result->status, 405) << c.method;
    EXPECT_EQ(c.result->get_header_value("Allow"), "GET, HEAD") << c.method;
    EXPECT_EQ(c.result->get_header_value("Cache-Control"), "no-store") << c.method;
  }
  // The connection stays usable after a refused request with a body.
  auto after = client.Get("/style.css");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // TRACE is sent as raw bytes and must get the same refusal as the other methods.
  RawAnswer trace = Raw("TRACE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(trace.status, 405);
  EXPECT_EQ(trace.Header("allow"), "GET, HEAD");
}

TEST_F(WebHandler, EveryAnswerCarriesNoStoreAndTheSecurityHeaders) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // `end` leaves out the closing blank line, so each case can add its own headers before the final
  // "\r\n".
  const std::string end = " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A known method other than GET or HEAD gets 405, an unknown one gets 400, a range that cannot
  // be parsed gets 416, and a 100000-byte body gets 413. Every one of these must still carry the
  // shared headers.
  const Case cases[] = {
      {"a file", "GET /app.js" + end + "\r\n", 200},
      {"the root", "GET /" + end + "\r\n", 200},
      {"a head", "HEAD /style.css" + end + "\r\n", 200},
      {"a range", "GET /index.html" + end + "Range: bytes=0-9\r\n\r\n", 206},
      {"a missing file", "GET /missing.png" + end + "\r\n", 404},
      {"a refused method", "DELETE /index.html" + end + "\r\n", 405},
      {"an unknown method", "BREW /index.html" + end + "\r\n", 400},
      {"a bad range", "GET /index.html" + end + "Range: bytes=x\r\n\r\n", 416},
      {"a body too large",
       "POST /" + end + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 413},
  };
  for (const Case& c : cases) {
    RawAnswer answer = Raw(c.request);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.Header("cache-control"), "no-store") << c.what;
    EXPECT_EQ(answer.Header("content-security-policy"), ContentSecurityPolicy) << c.what;
    EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff") << c.what;
  }
}

TEST_F(WebHandler, NoPathLeavesTheEmbeddedTree) {
  // Files next to the page folder that a traversal would reach, and a file of the system.
  const char* targets[] = {
      "/../handler.cpp",
      "/../../web/handler.cpp",
      "/%2e%2e/handler.cpp",
      "/%2E%2E/%2E%2E/CMakeLists.txt",
      "/..%2fhandler.cpp",
      "/assets/../../handler.cpp",
      "/assets/..%2f..%2fhandler.cpp",
      "/..\\handler.cpp",
      "/assets%5c..%5c..%5chandler.cpp",
      "/etc/passwd",
      "//etc/passwd",
      "/%2fetc%2fpasswd",
      "/proc/self/environ",
      "/index.html%00.txt",
      "/assets/../index.html",
      "/./index.html",
      "/assets/",
      "/assets",
      "http://127.0.0.1/../handler.cpp",
  };
  // handler.cpp sits one level above the page folder, where a traversal would land. Checking that
  // it is not empty shows the file exists, so the 404 results below actually test something.
  const std::string handlerSource = readFile(fs::path(TALMORA_PAGE_FILES_DIR) / "../handler.cpp");
  ASSERT_FALSE(handlerSource.empty());
  for (const char* target : targets) {
    RawAnswer answer = Get(target);
    EXPECT_EQ(answer.status, 404) << target;
    // The body must not leak the C++ source or a password-file line.
    EXPECT_EQ(answer.body.find("#include"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << target;
    EXPECT_EQ(answer.Header("cache-control"), "no-store") << target;
  }
}

}  // namespace
}  // namespace talmora::web
