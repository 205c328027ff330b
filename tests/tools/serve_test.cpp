/*
 * Tests Serve, which answers HTTP requests for the files of a site folder. The fixture starts
 * Serve on a background thread with port 0 and reads the chosen port from its first log line. It
 * cancels the server in the destructor and then checks that Serve returned success. The tests
 * cover which names inside the site are answered, single byte ranges, HEAD requests, the
 * per-request log records and listen addresses that must fail.
 */
#include "tools/publish/serve.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace talmora::publish {
namespace {

namespace fs = std::filesystem;

// A site served by Serve on a free loopback port for the length of a test.
class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    // Byte i is 'a' + i % 26, so the file is 1000 bytes and byte 26 is 'a' again; that is why
    // "bytes=26-28" expects "abc".
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    sha = testing::Sha256Hex(content);
    dir.Write("site/manifest.json", R"({"format":1})");
    dir.Write("site/files/" + sha, content);
    dir.Write("site/base/base-1.zip", "PK zip bytes");
    // Files from here on exist on disk but must never be answered: a file outside the site names,
    // a temporary name under files/, a file beside the site, and a link with a hash-shaped name
    // that leads outside.
    dir.Write("site/secret.txt", "not part of a site");
    dir.Write("site/files/.tmp", "a half-written file");
    dir.Write("outside.txt", "outside the site");
    fs::create_symlink(dir.Path() / "outside.txt", dir.Path() / "site/files" / linkSha);

    // The cancel function is kept so the destructor can make Serve return.
    auto [c, stop] = core::WithCancel(core::Context::Background());
    cancel = stop;
    server = std::jthread([this, c = c] {
      served = Serve(
          c, {.Listen = "127.0.0.1:0", .SiteDir = dir.Path() / "site"},
          core::Logger::ToSink([this](std::string_view line) { record(line); }, core::Level::Info));
      // The empty record is added after Serve returns, so the constructor's wait ends even when
      // Serve fails without logging; the url check below then throws instead of hanging.
      record("");
    });
    std::unique_lock lock(mu);
    // The first record is expected to be the startup line that carries the url.
    changed.wait(lock, [&] { return !lines.empty(); });
    const std::string& first = lines.front();
    const size_t at = first.find("url=http://127.0.0.1:");
    if (at == std::string::npos) throw std::runtime_error("server did not start: " + first);
    port = std::stoi(first.substr(at + 21));
  }
  ~ServeTest() override {
    // Cancel must come before join, or join would wait on a Serve that never returns.
    cancel();
    server.join();
    // `served` is read only after join, so the server thread's write to it is complete.
    EXPECT_TRUE(served) << served.error().Message();
  }

  void record(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    changed.notify_all();
  }
  // The request records, once there are `want` of them (or after 10 s): a record is
  // written after its answer has gone out, so it can trail the client by a moment.
  std::vector<std::string> requestLines(size_t want = 0) {
    std::unique_lock lock(mu);
    // With want = 0 the predicate holds at once and the current records are returned without
    // waiting.
    changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::ranges::count_if(lines, [](const std::string& l) {
               return l.find("msg=request") != std::string::npos;
             }) >= static_cast<std::ptrdiff_t>(want);
    });
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.find("msg=request") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::TempDir dir;
  std::string content, sha;
  const std::string linkSha = std::string(64, 'e');
  std::mutex mu;  // guards lines
  std::condition_variable changed;
  std::vector<std::string> lines;
  core::Status served;  // written by the server thread before it ends
  core::CancelFunc cancel;
  std::jthread server;
  int port = 0;
};

TEST_F(ServeTest, AnswersTheSiteNamesWithSingleRanges) {
  struct Case {
    std::string path;
    std::string range;  // empty: no Range header
    int status;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"/manifest.json", "", 200, R"({"format":1})", ""},
      {"/files/" + sha, "", 200, content, ""},
      {"/files/" + sha, "bytes=0-0", 206, "a", "bytes 0-0/1000"},
      {"/files/" + sha, "bytes=26-28", 206, "abc", "bytes 26-28/1000"},
      {"/files/" + sha, "bytes=998-", 206, content.substr(998), "bytes 998-999/1000"},
      {"/files/" + sha, "bytes=990-5000", 206, content.substr(990), "bytes 990-999/1000"},
      {"/files/" + sha, "bytes=-2", 206, content.substr(998), "bytes 998-999/1000"},
      {"/files/" + sha, "bytes=1000-", 416, "", "bytes */1000"},
      {"/files/" + sha, "bytes=0-0,5-6", 200, content, ""},  // several ranges: the whole file
      {"/base/base-1.zip", "bytes=3-", 206, "zip bytes", "bytes 3-11/12"},
      {"/manifest.json.sig", "", 404, "", ""},  // a site name, but not there
      {"/secret.txt", "", 404, "", ""},
      {"/files/.tmp", "", 404, "", ""},
      {"/files/../secret.txt", "", 404, "", ""},
      {"/files/%2e%2e/secret.txt", "", 404, "", ""},
      {"/../outside.txt", "", 404, "", ""},
      {"/files/" + linkSha, "", 404, "", ""},  // a link that leads out of the site
      {"/", "", 404, "", ""},
      {"/files/", "", 404, "", ""},
  };
  httplib::Client client("127.0.0.1", port);
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client.Get(c.path, headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.range;
    // Bodies of 404 answers are not compared.
    if (c.status != 404) {
      EXPECT_EQ(res->body, c.body) << c.path << " " << c.range;
    }
    // An empty expected value requires the header to be absent, because httplib returns an empty
    // string for a missing header.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.path << " " << c.range;
  }
  // Waits for the records to catch up, because each one is written only after its answer is sent.
  const auto logged = requestLines(cases.size());
  ASSERT_EQ(logged.size(), cases.size()) << "one record per request";
  // Only the "bytes=0-0" case produces a 206 record of one byte that carries that range text.
  const auto ranged = std::ranges::count_if(logged, [](const std::string& l) {
    return l.find(R"(status=206 bytes=1 range="bytes=0-0")") != std::string::npos;
  });
  EXPECT_EQ(ranged, 1);
}

TEST_F(ServeTest, HeadGivesTheLengthWithoutABody) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Head("/files/" + sha);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), "1000");
  EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_TRUE(res->body.empty());
}

TEST(Serve, AnAddressThatCannotBeUsedIsAnError) {
  testing::TempDir dir;
  // The cases are a host with no port, a named port, and a port above 65535. Each must fail
  // without any cancellation, so the error must come before serving starts.
  for (const std::string listen : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000"}) {
    auto served = Serve(core::Context::Background(), {.Listen = listen, .SiteDir = dir.Path()},
                        core::Logger::Discard());
    EXPECT_FALSE(served) << listen;
  }
  // A site folder that does not exist is also an error.
  EXPECT_FALSE(Serve(core::Context::Background(),
                     {.Listen = "127.0.0.1:0", .SiteDir = dir.Path() / "missing"},
                     core::Logger::Discard()));
}

}  // namespace
}  // namespace talmora::publish
