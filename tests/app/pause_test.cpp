// Pause and resume of real downloads: the engine against an update server on loopback,
// driven through the update session as the page drives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/updates.h"
#include "patcher/engine_fixture.h"
#include "patcher/paths.h"
#include "patcher/transfer_fixture.h"

namespace talmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;

// Long enough that only a pause ends the wait; the server cuts it short when it stops.
constexpr auto stallForever = 600s;

class PauseTest : public ::testing::Test, public patcher::EngineFixture {
 protected:
  std::shared_ptr<Updates> NewSession() {
    return Updates::NewUpdates(
        std::make_shared<UpdaterRunner>(std::make_shared<const patcher::Updater>(u)), u.Log,
        nullptr);
  }

  // Polls the session until `done` holds; the test's own time limit bounds a hang.
  static UpdateState WaitFor(const Updates& session,
                             const std::function<bool(const UpdateState&)>& done) {
    while (true) {
      UpdateState st = session.State();
      if (done(st)) return st;
      std::this_thread::sleep_for(1ms);
    }
  }
  static UpdateState WaitForPhase(const Updates& session, std::string_view phase) {
    return WaitFor(session, [&](const UpdateState& st) { return st.Phase == phase; });
  }

  // Pauses once every transfer has delivered what it will before its stall, then checks
  // what a paused session shows.
  void PauseAt(Updates& session, int64_t bytes) {
    WaitFor(session, [&](const UpdateState& st) {
      return st.Phase == "updating" && !st.Verifying && st.BytesDone == bytes;
    });
    ASSERT_TRUE(session.Pause());
    const UpdateState st = WaitForPhase(session, "paused");
    EXPECT_TRUE(st.CanRetry);
    EXPECT_FALSE(st.CanPlay) << "the folder may be between builds";
    EXPECT_EQ(st.Error, "");
    EXPECT_FALSE(session.Pause()) << "nothing left to pause";
  }

  std::vector<std::string> Ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.Received(path)) out.push_back(r.Header("Range").value_or(""));
    return out;
  }
};

TEST_F(PauseTest, PausedFileDownloadsResumeFromTheirSizeOnDisk) {
  const patcher::Tree files = {{"data/a.pak", patcher::Pattern(300'000)},
                               {"data/b.pak", patcher::Pattern(200'000) + "b"},
                               {"data/c.pak", patcher::Pattern(100'000) + "c"}};
  PublishManifest(7, files);
  std::map<std::string, int64_t> stallAt;  // by the server's path
  int64_t before = 0;
  int64_t n = 10'000;
  for (const auto& [path, data] : files) {
    const std::string served = "files/" + testing::Sha256Hex(data);
    server.Queue(served, Answer::Stall(n, stallForever));
    stallAt[served] = n;
    before += n;
    n += 7'000;
  }
  auto session = NewSession();
  ASSERT_TRUE(session->Start(core::Context::Background()));
  PauseAt(*session, before);

  // What each file had when the pause came is on disk, and nothing asked for more.
  for (const auto& [served, at] : stallAt) {
    const std::string hash = served.substr(std::string_view("files/").size());
    EXPECT_EQ(fs::file_size(fs::path(patcher::tmpDir(u)) / hash), static_cast<uintmax_t>(at));
    EXPECT_EQ(server.Requests(served), 1) << served;
  }
  EXPECT_FALSE(fs::exists(dir / "game/data/a.pak")) << "nothing half-installed";

  ASSERT_TRUE(session->Start(core::Context::Background())) << "resume is a retry";
  const UpdateState st = WaitFor(*session, [](const UpdateState& s) {
    return s.Phase != "checking" && s.Phase != "updating";
  });
  ASSERT_EQ(st.Phase, "uptodate") << st.Error;
  for (const auto& [served, at] : stallAt) {
    EXPECT_EQ(Ranges(served), (std::vector<std::string>{"", fmt::format("bytes={}-", at)}));
  }
  for (const auto& [path, data] : files) EXPECT_EQ(dir.Read("game/" + path), data);
}

// Pausing, quitting and starting the launcher again: the new session knows nothing of the
// old one and resumes every segment of the package from its count in the resume record.
TEST_F(PauseTest, PausedPackageSegmentsResumeFromTheirRecordAfterARestart) {
  constexpr int segments = 8;
  constexpr int64_t stallAfter = 4096;
  const std::string zipKey =
      PublishBase(3, {{"Talmora.exe", patcher::Pattern(512 * 1024)}});  // stored, not packed
  PublishManifest(3, {{"Talmora.exe", patcher::Pattern(512 * 1024)}});
  const auto size = static_cast<int64_t>(dir.Read("package.zip").size());
  // The range probe takes the first queued answer; its one byte never reaches the stall.
  server.Queue(zipKey, Answer::Stall(stallAfter, stallForever), segments + 1);
  u.BaseSegments = segments;
  {
    auto session = NewSession();
    ASSERT_TRUE(session->Start(core::Context::Background()));
    PauseAt(*session, segments * stallAfter);
  }  // the launcher quits

  const auto record = nlohmann::json::parse(
      dir.Read(fs::relative(patcher::baseProgressPath(u), dir.Path()).string()));
  const auto segs = record.at("segs").get<std::vector<int64_t>>();
  EXPECT_EQ(segs, std::vector<int64_t>(segments, stallAfter));
  const size_t firstRun = server.Received(zipKey).size();
  ASSERT_EQ(firstRun, static_cast<size_t>(segments + 1));

  auto session = NewSession();
  ASSERT_TRUE(session->Start(core::Context::Background()));
  const UpdateState st = WaitFor(*session, [](const UpdateState& s) {
    return s.Phase != "checking" && s.Phase != "updating";
  });
  ASSERT_EQ(st.Phase, "uptodate") << st.Error;
  const int64_t segLen = (size + segments - 1) / segments;
  std::set<std::string> want = {"bytes=0-0"};
  for (int i = 0; i < segments; ++i) {
    const int64_t first = i * segLen;
    const int64_t end = std::min(first + segLen, size);
    want.insert(fmt::format("bytes={}-{}", first + stallAfter, end - 1));
  }
  const auto ranges = Ranges(zipKey);
  EXPECT_EQ(std::set<std::string>(ranges.begin() + static_cast<ptrdiff_t>(firstRun), ranges.end()),
            want);
  EXPECT_EQ(dir.Read("game/Talmora.exe"), patcher::Pattern(512 * 1024));
}

TEST_F(PauseTest, OnlyARunThatTransfersCanBePaused) {
  auto session = NewSession();
  EXPECT_FALSE(session->Pause()) << "idle";
  PublishManifest(1, {});
  ASSERT_TRUE(session->Start(core::Context::Background()));
  WaitForPhase(*session, "uptodate");
  EXPECT_FALSE(session->Pause()) << "up to date";
}

}  // namespace
}  // namespace talmora::app
