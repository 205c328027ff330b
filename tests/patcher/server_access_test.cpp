#include "patcher/server_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "patcher/internal/download.h"
#include "patcher/internal/rate_limiter.h"
#include "support/http_test_proxy.h"
#include "transfer_fixture.h"

namespace talmora::patcher {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

class ServerAccess : public TransferTest {};

TEST_F(ServerAccess, BaseURLSlashesAreTrimmedAndItsPathKept) {
  struct Case {
    std::string suffix;  // appended to the server's URL
    std::string served;  // path the server must see
  };
  for (const Case& c : {Case{"", "manifest.json"}, Case{"//", "manifest.json"},
                        Case{"/cdn/live///", "cdn/live/manifest.json"}}) {
    SCOPED_TRACE(c.suffix);
    server.Put(c.served, "{}");
    u.BaseURL = server.URL() + c.suffix;
    auto req = newRequest(u, core::Context::Background(), "manifest.json");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->URL, server.URL() + "/" + c.served);
    auto body = getSmall(u, core::Context::Background(), "manifest.json");
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "{}");
    EXPECT_EQ(server.Received().back().path, c.served);
  }
}

TEST_F(ServerAccess, MalformedBaseURLIsAConstructionErrorWithoutARequest) {
  u.BaseURL = "ht tp://bad host";
  auto body = getSmall(u, core::Context::Background(), "manifest.json");
  ASSERT_FALSE(body);
  EXPECT_FALSE(core::Is(body.error(), ErrUnreachable));
  EXPECT_TRUE(server.Received().empty());
}

TEST_F(ServerAccess, StatusErrorNamesPathAndStatus) {
  server.Put("manifest.json", "{}");
  server.Queue("manifest.json", Answer::Status(503));
  auto body = getSmall(u, core::Context::Background(), "manifest.json");
  ASSERT_FALSE(body);
  EXPECT_TRUE(core::Is(body.error(), ErrUnreachable));
  EXPECT_FALSE(core::Is(body.error(), errNotFound));
  EXPECT_EQ(body.error().Message(),
            "update server unreachable: /manifest.json 503 Service Unavailable");
}

TEST_F(ServerAccess, NotFoundCarriesBothCauses) {
  auto body = getSmall(u, core::Context::Background(), "base.json");
  ASSERT_FALSE(body);
  EXPECT_TRUE(core::Is(body.error(), ErrUnreachable));
  EXPECT_TRUE(core::Is(body.error(), errNotFound));
  EXPECT_EQ(body.error().Message(),
            "update server unreachable: /base.json 404 Not Found: not found on the update server");
}

TEST_F(ServerAccess, SmallDocumentLimitIsExactly64MiB) {
  constexpr size_t limit = 64u << 20;
  server.Put("exact.json", std::string(limit, 'x'));
  server.Put("over.json", std::string(limit + 1, 'x'));
  auto exact = getSmall(u, core::Context::Background(), "exact.json");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), limit);
  auto over = getSmall(u, core::Context::Background(), "over.json");
  ASSERT_FALSE(over);
  EXPECT_TRUE(core::Is(over.error(), ErrInvalidManifest));
  EXPECT_EQ(over.error().Message(), "invalid update manifest: over.json too large");
}

TEST_F(ServerAccess, SmallDocumentTimeLimitCoversTheBody) {
  u.Timing.smallTimeout = 200ms;
  server.Put("manifest.json", std::string(10000, 'x'));
  server.Queue("manifest.json", Answer::Stall(100, 30s));
  auto body = getSmall(u, core::Context::Background(), "manifest.json");
  ASSERT_FALSE(body);
  EXPECT_TRUE(core::Is(body.error(), ErrUnreachable));
  // The limit's own error is printed, not kept: the run's context did not end.
  EXPECT_FALSE(core::Is(body.error(), core::ErrDeadlineExceeded));
  EXPECT_NE(body.error().Message().find("context deadline exceeded"), std::string::npos);
}

// retry as every caller uses it: an attempt that passes the status error's flag on.
attemptFunc fetchOnce(const Updater& u, const std::string& path) {
  return [&u, path]() -> attemptResult {
    auto body = getSmall(u, core::Context::Background(), path);
    if (body) return {};
    return {.retry = !core::Is(body.error(), errNotFound), .err = body.error()};
  };
}

TEST_F(ServerAccess, TwoUnavailableThenSuccess) {
  server.Put("manifest.json", "{}");
  server.Queue("manifest.json", Answer::Status(503), 2);
  ASSERT_TRUE(retry(u, core::Context::Background(), fetchOnce(u, "manifest.json")));
  EXPECT_EQ(server.Requests("manifest.json"), 3);
}

TEST_F(ServerAccess, ThreeUnavailableGiveUpWithoutAFourthRequest) {
  server.Put("manifest.json", "{}");
  server.Queue("manifest.json", Answer::Status(503), -1);
  auto done = retry(u, core::Context::Background(), fetchOnce(u, "manifest.json"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(core::Is(done.error(), ErrUnreachable));
  EXPECT_EQ(server.Requests("manifest.json"), 3);
}

TEST_F(ServerAccess, CancelDuringBackoffReturnsTheContextsOwnError) {
  u.Backoff = 1h;
  server.Queue("manifest.json", Answer::Status(503), -1);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (server.Requests("manifest.json") == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto done = retry(u, ctx, fetchOnce(u, "manifest.json"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), core::ErrCanceled);
  EXPECT_EQ(server.Requests("manifest.json"), 1);
}

TEST_F(ServerAccess, EveryRequestCarriesTheUserAgent) {
  for (std::string version : {"1.2.3", ""}) {
    u.Version = version;
    server.Put("manifest.json", "{}");
    ASSERT_TRUE(getSmall(u, core::Context::Background(), "manifest.json"));
    std::string content = Pattern(5000);
    auto f = Publish("data/file.bin", content);
    dir.Write(".talmora/tmp/" + f.SHA256, content.substr(0, 1000));  // a resumed request too
    ASSERT_TRUE(download(u, core::Context::Background(), f, {}));
    std::filesystem::remove_all(dir / ".talmora");
  }
  auto received = server.Received();
  ASSERT_EQ(received.size(), 4u);
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].Header("User-Agent"),
              i < 2 ? "TalmoraLauncher/1.2.3" : "TalmoraLauncher/");
  }
}

TEST_F(ServerAccess, ProxyFromTheEnvironmentIsUsed) {
  testing::HttpTestProxy proxy(server.Port());
  server.Put("manifest.json", "via proxy");
  // Upper case, which libcurl alone would ignore; the host exists only for the proxy.
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  u.HTTP = NewHTTPClient();
  ::unsetenv("HTTP_PROXY");
  u.BaseURL = "http://updates.talmora.test/";
  auto body = getSmall(u, core::Context::Background(), "manifest.json");
  u.HTTP.reset();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "via proxy");
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{"http://updates.talmora.test/manifest.json"});
  ASSERT_EQ(server.Requests("manifest.json"), 1);
  EXPECT_EQ(server.Received()[0].Header("User-Agent"), "TalmoraLauncher/1.2.3");
}

// The signed documents keep their own 20 s bound: a download limit, even one that nothing
// could get through, does not hold them up.
TEST_F(ServerAccess, SmallDocumentsAreNotHeldByTheDownloadLimit) {
  server.Put("manifest.json", "{}");
  u.Limit = std::make_shared<RateLimit>(1);
  (void)u.Limit->Bucket().admit(int64_t{1} << 40);  // decades of debt at 1 byte a second
  auto body = getSmall(u, core::Context::Background(), "manifest.json");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "{}");
}

// Body bytes reach the caller as they arrive, not once some amount has gathered: what a
// stalled or paused download already got is on disk and in its progress. The body ends
// the transfer as soon as the first bytes are there; the server would send nothing more
// for minutes, so only a stall limit far beyond the test (a guard) could end it otherwise.
TEST_F(ServerAccess, BodyBytesArriveWithoutWaitingForMore) {
  for (const int64_t first : {int64_t{1}, int64_t{4096}, int64_t{300 * 1024}}) {
    SCOPED_TRACE(first);
    server.Put("big", std::string(1 << 20, 'b'));
    server.Queue("big", Answer::Stall(first, 120s));
    const core::Error seen = core::Error::New("seen");
    int64_t got = 0;
    Request req{.URL = server.URL() + "/big", .Stall = 20s};
    const core::Status status = u.HTTP->Do(req, [&](const ResponseHead&) -> core::Expected<BodyFunc> {
      return BodyFunc([&](std::string_view block) -> core::Status {
        got += static_cast<int64_t>(block.size());
        if (got >= first) return core::Fail(seen);
        return {};
      });
    });
    ASSERT_FALSE(status);
    EXPECT_TRUE(core::Is(status.error(), seen)) << status.error().Message();
    EXPECT_EQ(got, first);
  }
}

// Under a download limit the bytes trickle in, and progress follows them in small steps;
// unlimited, curl reads what is there in one go and the body gets it in large blocks.
TEST_F(ServerAccess, UnderALimitTheBodyGetsEachPieceAsItIsLetThrough) {
  server.Put("big", std::string(512 * 1024, 'b'));
  for (const int64_t rate : {int64_t{0}, int64_t{1} << 20}) {
    SCOPED_TRACE(rate);
    auto limit = std::make_shared<RateLimit>(rate);
    int calls = 0;
    int64_t got = 0;
    Request req{.URL = server.URL() + "/big", .Limit = limit};
    const core::Status status = u.HTTP->Do(req, [&](const ResponseHead&) -> core::Expected<BodyFunc> {
      return BodyFunc([&](std::string_view block) -> core::Status {
        ++calls;
        got += static_cast<int64_t>(block.size());
        return {};
      });
    });
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(got, 512 * 1024);
    if (rate > 0) EXPECT_GE(calls, 16) << "half a second of transfer in steps of 16 KiB";
  }
}

}  // namespace
}  // namespace talmora::patcher
