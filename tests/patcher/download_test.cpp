#include "patcher/internal/download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "patcher/internal/rate_limiter.h"
#include "patcher/paths.h"
#include "support/descriptors.h"
#include "transfer_fixture.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;

class Download : public TransferTest {
 protected:
  std::string content = Pattern(5000);
  manifest::File f = Publish("data/file.bin", content);
  std::string tmp = (fs::path(tmpDir(u)) / f.SHA256).string();
  std::string path = "files/" + f.SHA256;
  ProgressLog progress;

  // Leaves `bytes` in tmp as a previous attempt would have.
  void Leave(std::string_view bytes) { dir.Write(".talmora/tmp/" + f.SHA256, bytes); }

  core::Expected<std::string> Run() {
    return download(u, core::Context::Background(), f, [this](int64_t d) { progress(d); });
  }

  // One attempt on its own, as download runs it.
  attemptResult Attempt() {
    fs::create_directories(tmpDir(u));
    return downloadAttempt(u, core::Context::Background(), f, tmp, [](int64_t) {});
  }

  // Ranges asked for by the requests of the file, "" where none was sent.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.Received(path)) out.push_back(r.Header("Range").value_or(""));
    return out;
  }

  void ExpectComplete(const core::Expected<std::string>& got) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tmp);
    EXPECT_EQ(dir.Read(".talmora/tmp/" + f.SHA256), content);
    EXPECT_EQ(progress.Positions().back(), f.Size);
  }
};

TEST_F(Download, FreshFileIsFetchedWhole) {
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

TEST_F(Download, CompleteTemporaryFileIsHashedWithoutARequest) {
  Leave(content);
  ExpectComplete(Run());
  EXPECT_EQ(server.Requests(path), 0);
  EXPECT_EQ(progress.Positions(), std::vector<int64_t>{5000});
}

TEST_F(Download, ResumesFromTheBytesOnDisk) {
  Leave(content.substr(0, 1000));
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(progress.Positions().front(), 1000);
}

// The bytes already on disk count in the check as they are on disk, not as they should be.
TEST_F(Download, WrongBytesLeftOnDiskAreFoundAndFetchedAgain) {
  std::string damaged = content.substr(0, 1000);
  damaged[500] ^= 1;
  Leave(damaged);
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(Download, FullAnswerToARangeRewritesFromZeroAndProgressDrops) {
  Leave(content.substr(0, 1000));
  server.Queue(path, Answer::IgnoreRange());
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), std::vector<std::string>{"bytes=1000-"});
  auto positions = progress.Positions();
  ASSERT_GE(positions.size(), 3u);
  EXPECT_EQ(positions[0], 1000);
  EXPECT_EQ(positions[1], 0);
}

TEST_F(Download, OversizedTemporaryFileIsDeletedBeforeTheRequest) {
  Leave(std::string(6000, 'x'));
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
}

TEST_F(Download, ZeroSizeFileIsAlwaysRequestedWithoutRange) {
  f = Publish("empty.txt", "");
  tmp = (fs::path(tmpDir(u)) / f.SHA256).string();
  path = "files/" + f.SHA256;
  content.clear();
  Leave("");
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), std::vector<std::string>{""});
  EXPECT_EQ(f.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Download, ShortBodyFailsTheAttemptAndTheNextResumes) {
  server.Queue(path, Answer::Short(3000));
  auto first = Attempt();
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.retry);
  EXPECT_TRUE(core::Is(*first.err, ErrUnreachable));
  EXPECT_EQ(first.err->Message(),
            "update server unreachable: data/file.bin: got 3000 of 5000 bytes");
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", "bytes=3000-"}));
}

TEST_F(Download, BrokenOrStalledBodyIsResumedByTheNextAttempt) {
  struct Case {
    const char* name;
    Answer answer;
    std::string message;  // part of the failed attempt's error
  };
  for (const Case& c : {Case{"hang-up", Answer::CutAfter(2500), "data/file.bin: "},
                        Case{"stall", Answer::Stall(2500, 30s), "no data received for 200ms"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / ".talmora");
    progress.Reset();
    const size_t before = server.Received(path).size();
    server.Queue(path, c.answer);
    auto first = Attempt();
    ASSERT_TRUE(first.err);
    EXPECT_TRUE(first.retry);
    EXPECT_TRUE(core::Is(*first.err, ErrUnreachable));
    EXPECT_NE(first.err->Message().find(c.message), std::string::npos) << first.err->Message();
    ExpectComplete(Run());
    EXPECT_EQ(Ranges().size(), before + 2);
    EXPECT_EQ(Ranges().back(), "bytes=2500-");
  }
}

TEST_F(Download, RangeNotSatisfiableDeletesTheTemporaryFile) {
  Leave(content.substr(0, 1000));
  server.Queue(path, Answer::Status(416));
  auto first = Attempt();
  ASSERT_TRUE(first.err);
  EXPECT_TRUE(first.retry);
  EXPECT_EQ(first.err->Message(), "update server unreachable: bad range for data/file.bin");
  EXPECT_FALSE(fs::exists(tmp));
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(Download, WrongContentIsDeletedAndFetchedAgain) {
  server.Queue(path, Answer::WrongBytes());
  ExpectComplete(Run());
  EXPECT_EQ(Ranges(), (std::vector<std::string>{"", ""}));
}

TEST_F(Download, ContentThatNeverMatchesIsCorrupt) {
  server.Queue(path, Answer::WrongBytes(), -1);
  auto got = Run();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrCorrupt));
  EXPECT_EQ(got.error().Message(), "downloaded file does not match its signed hash: data/file.bin");
  EXPECT_EQ(server.Requests(path), 3);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(progress.Positions().back(), 0);
}

TEST_F(Download, RetriesOnlyStatusesWorthIt) {
  struct Case {
    int status;
    int requests;
  };
  for (const Case& c : {Case{408, 3}, Case{429, 3}, Case{500, 3}, Case{503, 3}, Case{404, 1},
                        Case{403, 1}, Case{206, 1}}) {
    SCOPED_TRACE(c.status);
    f = Publish("data/file.bin", content + std::to_string(c.status));  // a fresh name per case
    path = "files/" + f.SHA256;
    server.Queue(path, Answer::Status(c.status), -1);
    auto got = Run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrUnreachable));
    EXPECT_EQ(server.Requests(path), c.requests);
  }
}

TEST_F(Download, TwoUnavailableThenTheFile) {
  server.Queue(path, Answer::Status(503), 2);
  ExpectComplete(Run());
  EXPECT_EQ(server.Requests(path), 3);
}

TEST_F(Download, LongerBodyThanTheManifestSizeIsCutShort) {
  // The server holds far more under this name than the manifest says.
  server.Put(path, Pattern(8 << 20));
  auto got = Run();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrUnreachable));
  EXPECT_NE(got.error().Message().find("data/file.bin: got "), std::string::npos);
  EXPECT_LT(fs::exists(tmp) ? fs::file_size(tmp) : 0, 1u << 20);
}

TEST_F(Download, HashThatCouldNameAnotherFileIsRefused) {
  f.SHA256 = "../../outside";
  auto got = Run();
  ASSERT_FALSE(got);
  EXPECT_TRUE(server.Received().empty());
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

// Large files are hashed while they arrive; every way a transfer can restart must still end
// with the hash of the bytes on disk.
TEST_F(Download, LargeFileChecksSurviveEveryKindOfRestart) {
  struct Case {
    const char* name;
    int64_t onDisk;  // bytes of the content already in tmp; -1: all of it
    std::vector<Answer> answers;
    int requests;
  };
  const std::vector<Case> cases = {
      {"fresh", 0, {}, 1},
      {"resumed", 1 << 20, {}, 1},
      {"complete already", -1, {}, 0},
      {"range ignored", 1 << 20, {Answer::IgnoreRange()}, 1},
      {"range refused", 1 << 20, {Answer::Status(416)}, 2},
      {"hang-up", 0, {Answer::CutAfter(3 << 20)}, 2},
      {"wrong bytes", 0, {Answer::WrongBytes()}, 2},
  };
  content = Pattern(5 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / ".talmora");
    progress.Reset();
    f = Publish("big.pak", content + c.name);  // a fresh name per case
    content += c.name;
    tmp = (fs::path(tmpDir(u)) / f.SHA256).string();
    path = "files/" + f.SHA256;
    if (c.onDisk != 0) Leave(content.substr(0, static_cast<size_t>(c.onDisk)));
    for (const Answer& a : c.answers) server.Queue(path, a);
    ExpectComplete(Run());
    EXPECT_EQ(server.Requests(path), c.requests);
    content.resize(5 << 20);
  }
}

// A child started during a download (a game, a browser) must not inherit the file: both the
// writer's and the hasher's descriptors are close-on-exec, for a fresh and a resumed file.
TEST_F(Download, DescriptorsOfADownloadAreCloseOnExec) {
  u.Timing.stallTimeout = 1h;  // only the cancellation below ends the stalled transfers
  for (int64_t onDisk : {int64_t{0}, int64_t{1} << 20}) {
    SCOPED_TRACE(onDisk);
    fs::remove_all(dir / ".talmora");
    content = Pattern(6 << 20) + std::to_string(onDisk);
    f = Publish("big.pak", content);
    tmp = (fs::path(tmpDir(u)) / f.SHA256).string();
    path = "files/" + f.SHA256;
    if (onDisk > 0) Leave(content.substr(0, static_cast<size_t>(onDisk)));
    server.Queue(path, Answer::Stall(2 << 20, 1h), -1);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::jthread transfer([&, ctx = ctx] { (void)download(u, ctx, f, {}); });
    // The writer and the hasher that follows it both hold the file.
    std::vector<int> held;
    while ((held = testing::DescriptorsOn(tmp)).size() < 2) std::this_thread::sleep_for(1ms);
    for (int fd : held) EXPECT_TRUE(testing::IsCloseOnExec(fd)) << "descriptor " << fd;
    cancel();
  }
}

// A limit that nothing can get through holds the body at the limiter, without counting as
// a stall; lifting it while the download waits lets the download finish.
TEST_F(Download, ALimitChangedMidRunAppliesToTheWaitingTransfer) {
  u.Limit = std::make_shared<RateLimit>(1);
  (void)u.Limit->Bucket().admit(int64_t{1} << 40);  // decades of debt at 1 byte a second
  std::optional<core::Expected<std::string>> got;
  std::jthread running([&] { got = Run(); });
  while (server.Requests(path) == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(progress.Positions().back(), 0) << "a byte got past the limit";
  u.Limit->Set(0);
  running.join();
  ExpectComplete(*got);
  EXPECT_EQ(Ranges(), std::vector<std::string>{""}) << "one transfer, never dropped";
}

}  // namespace
}  // namespace talmora::patcher
