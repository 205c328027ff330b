// Every parallel step of the engine when a thread cannot start: the step fails with that
// error and returns, having ended the threads it did start, instead of hanging or ending
// the process.
#include "core/thread_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine_fixture.h"
#include "patcher/internal/apply.h"
#include "patcher/internal/base_download.h"
#include "patcher/base_extract.h"
#include "patcher/paths.h"
#include "patcher/internal/plan.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ThreadStart : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override { fs::create_directories(tmpDir(u)); }
  void TearDown() override { core::FailThreadStartAfter(-1); }
};

TEST_F(ThreadStart, EveryParallelStepFailsWithTheErrorAndReturns) {
  const std::string failure = "cannot start a thread: Resource temporarily unavailable";
  // Transfers that only a cancellation ends: a step that forgot the threads it started
  // would wait for them for ever.
  u.Timing.stallTimeout = 1h;
  std::vector<manifest::File> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(Publish(fmt::format("data/{}.bin", i), std::string(5000, char('a' + i))));
    server.Queue("files/" + files.back().SHA256, testing::Answer::Stall(100, 1h), -1);
  }
  const std::string zipKey =
      PublishBase(1, {{"Talmora.exe", "client"}, {"a.pak", "a"}, {"b.pak", "b"}, {"c.pak", "c"}});
  server.Queue(zipKey, testing::Answer{}, 1);  // the probe answers; every segment stalls
  server.Queue(zipKey, testing::Answer::Stall(1, 1h), -1);
  const manifest::Base base{1, 1, zipKey, static_cast<int64_t>(dir.Read("package.zip").size()),
                            testing::Sha256Hex(dir.Read("package.zip"))};
  struct Case {
    const char* step;
    int startsBefore;  // threads that start before the one that cannot
    std::function<core::Status()> run;
  };
  hashCache cache;
  const Case cases[] = {
      {"plan", 2,
       [&]() -> core::Status {
         manifest::Manifest m{.Format = 1, .Build = 1, .Files = files};
         auto p = plan(u, core::Context::Background(), m, cache, {});
         if (!p) return core::Fail(p.error());
         return {};
       }},
      {"apply", 3,
       [&] {
         Plan p{.Downloads = files, .Bytes = 6 * 5000};
         Result result;
         return apply(u, core::Context::Background(), p, cache, {}, result);
       }},
      {"extraction", 1,
       [&] { return extractBase(u, core::Context::Background(), dir / "package.zip", {}); }},
      {"package segments", 1 + 3,  // the resume saver, then three segments
       [&] { return downloadBase(u, core::Context::Background(), base, {}); }},
  };
  for (const Case& c : cases) {
    core::FailThreadStartAfter(c.startsBefore);
    auto got = c.run();
    core::FailThreadStartAfter(-1);
    ASSERT_FALSE(got) << c.step;
    EXPECT_EQ(got.error().Message(), failure) << c.step;
  }
  EXPECT_FALSE(fs::exists(u.GameDir + "/Talmora.exe")) << "no extraction ran";
}

TEST_F(ThreadStart, AnExceptionInsideARunBecomesItsError) {
  PublishBase(1, {{"Talmora.exe", "client"}});
  PublishManifest(1, {{"Talmora.exe", "client"}});
  u.FreeSpace = [](const std::string&) -> core::Expected<uint64_t> {
    throw std::runtime_error("statvfs wrapper threw");
  };
  auto [result, err] = u.Run(core::Context::Background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "statvfs wrapper threw");
}

}  // namespace
}  // namespace talmora::patcher
