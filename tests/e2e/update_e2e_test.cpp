// The headless updater against a real nginx: first install from the base package, an update
// with changed, added and deleted files, a run with nothing to do, an interrupted download
// that the next run resumes, and two updaters started together on one folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "e2e/site.h"

namespace talmora {
namespace {

namespace fs = std::filesystem;

class UpdateE2E : public ::testing::Test {
 protected:
  // dir, key and site are declared and therefore built in that order, so Site gets an existing
  // folder and key.
  UpdateE2E() : site(dir, key) { fs::create_directories(game()); }

  // Two lowercase hex digits per byte of the public key, the form the -pubkey flag takes.
  [[nodiscard]] std::string publicKeyHex() const {
    std::string hex;
    for (unsigned char c : key.Public()) hex += fmt::format("{:02x}", c);
    return hex;
  }
  [[nodiscard]] std::string game() const { return (dir.Path() / "game").string(); }
  // The cdn URL gets a trailing slash; the same argv serves both the blocking RunProcess runs and
  // the ChildProcess runs.
  std::vector<std::string> args(const testing::NginxServer& server) const {
    return {TALMORA_UPDATE_BIN, "-game-dir", game(),        "-cdn",
            server.URL() + "/", "-pubkey",   publicKeyHex()};
  }
  int update(const testing::NginxServer& server, std::string& output) const {
    return testing::RunProcess(args(server), output, dir.Path().string());
  }
  // The game folder without the launcher's own state and logs.
  Tree installed() const {
    Tree tree;
    for (auto& e : fs::recursive_directory_iterator(game())) {
      const std::string rel = fs::relative(e.path(), game()).string();
      // Any relative path beginning with .talmora is dropped, the folder and every file under it;
      // everything else must match the published Tree exactly.
      if (rel.starts_with(".talmora") || !e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return tree;
  }
  // from is an index into the access log taken earlier from AccessLog().size(); lines at or after
  // it that start with prefix are returned whole. The resume test reads each line's last
  // space-separated field as a byte count.
  static std::vector<std::string> requestsSince(const testing::NginxServer& server, size_t from,
                                                std::string_view prefix) {
    std::vector<std::string> out;
    auto log = server.AccessLog();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].starts_with(prefix)) out.push_back(log[i]);
    }
    return out;
  }

  testing::TempDir dir;
  testing::TestKey key;
  Site site;
};

TEST_F(UpdateE2E, FirstInstallThenUpdateThenNothingToDo) {
  const Tree v1 = {{"Talmora.exe", "client v1"},
                   {"data/a.pak", randomBytes(200000, 1)},
                   {"data/b.pak", randomBytes(3000, 2)},
                   {"maps/w1.map", "world one"}};
  // Base and manifest for the same build, so the first run can install everything from the
  // package.
  site.PublishBase(1, v1);
  site.PublishManifest(1, v1, {});
  testing::NginxServer server(site.Root());

  std::string out;
  ASSERT_EQ(update(server, out), 0) << out;
  EXPECT_EQ(installed(), v1) << out;
  EXPECT_NE(out.find(R"(msg="base package installed" build=1)"), std::string::npos) << out;
  EXPECT_TRUE(requestsSince(server, 0, "/files/").empty()) << "the base package had every file";

  Tree v2 = v1;
  v2["data/a.pak"] = randomBytes(150000, 3);  // changed
  v2["data/c.pak"] = randomBytes(5000, 4);    // added
  v2.erase("data/b.pak");                     // deleted
  site.PublishManifest(2, v2, {"data/b.pak"});
  size_t mark = server.AccessLog().size();
  ASSERT_EQ(update(server, out), 0) << out;
  EXPECT_EQ(installed(), v2) << out;
  // Two fetches: the changed a.pak and the added c.pak.
  EXPECT_EQ(requestsSince(server, mark, "/files/").size(), 2u);
  EXPECT_TRUE(requestsSince(server, mark, "/base/").empty());

  mark = server.AccessLog().size();
  ASSERT_EQ(update(server, out), 0) << out;
  EXPECT_EQ(installed(), v2);
  // A third run against the same manifest reports build 2 with files=0 and requests nothing from
  // /files/.
  EXPECT_NE(out.find(R"(msg="update finished" phase=uptodate build=2 files=0)"), std::string::npos)
      << out;
  EXPECT_TRUE(requestsSince(server, mark, "/files/").empty());
}

TEST_F(UpdateE2E, InterruptedPackageDownloadResumes) {
  // 16 << 20 is 16 MiB, so under the rate limit the package download lasts long enough to be
  // interrupted.
  const Tree v1 = {{"Talmora.exe", "client"}, {"data/big.pak", randomBytes(16 << 20, 5)}};
  site.PublishBase(1, v1);
  site.PublishManifest(1, v1, {});
  // 8 segments at 1 MB/s each: the package takes about two seconds.
  testing::NginxServer server(site.Root(), "1m");

  // The progress file appears once the package download has begun; its presence is the signal to
  // interrupt.
  const std::string progress = game() + "/.talmora/tmp/base.zip.progress";
  {
    testing::ChildProcess child(args(server), dir / "first.txt");
    while (!fs::exists(progress)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // SIGINT cancels the run, which must exit 1 and report a cancelled context.
    child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(), 1) << child.Output();
    EXPECT_NE(child.Output().find("failed: Update failed: context canceled"), std::string::npos)
        << child.Output();
  }
  // The progress file survives the interruption and no game file is installed yet, so the next run
  // has partial data to resume from.
  ASSERT_TRUE(fs::exists(progress));
  EXPECT_FALSE(fs::exists(game() + "/Talmora.exe"));

  const size_t mark = server.AccessLog().size();
  std::string out;
  ASSERT_EQ(update(server, out), 0) << out;
  EXPECT_EQ(installed(), v1);
  int64_t resumedBytes = 0;
  // Bytes served for the package during the second run; more than zero but less than the full 16
  // MiB shows a resumed range rather than a fresh download.
  for (const std::string& line : requestsSince(server, mark, "/base/base-1.zip")) {
    resumedBytes += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_GT(resumedBytes, 0);
  EXPECT_LT(resumedBytes, int64_t{16} << 20) << "the second run fetched the whole package again";
  // The progress file is removed once the install succeeds.
  EXPECT_FALSE(fs::exists(progress));
}

// A mistyped key must not quietly become "no key", which ends as "notconfigured".
TEST(UpdateCommandLine, AKeyThatIsNot64HexCharactersIsAUsageError) {
  testing::TempDir dir;
  // Too short, 62 and 66 characters, one non-hex character, empty and a lone space: each must exit
  // 2 with the flag error followed by the usage text.
  const std::vector<std::string> keys = {
      "abc", std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", "", " "};
  for (const std::string& key : keys) {
    std::string out;
    const int code = testing::RunProcess({TALMORA_UPDATE_BIN, "-game-dir", dir / "game", "-cdn",
                                          "http://127.0.0.1:9/", "-pubkey", key},
                                         out, dir.Path().string());
    EXPECT_EQ(code, 2) << key;
    EXPECT_TRUE(out.starts_with(fmt::format(
        "invalid value \"{}\" for flag -pubkey: a public key is 64 hex characters\nUsage of "
        "talmora-update:",
        key)))
        << out;
    // The game folder is never created, so flag checking comes before anything on disk.
    EXPECT_FALSE(fs::exists(dir / "game")) << "nothing is touched";
  }
}

TEST(UpdateCommandLine, ARateThatDoesNotParseIsAUsageError) {
  testing::TempDir dir;
  // Empty, words, signs, a unit suffix, malformed decimals, exponent, hex, spaces and an oversized
  // value: each must exit 2.
  const std::vector<std::string> rates = {"",    "fast", "-1",   "+2M", "2MB", "1.M",
                                          ".5M", "1e3",  "0x10", " 2M", "2 M", "9999999999G"};
  for (const std::string& rate : rates) {
    std::string out;
    const int code = testing::RunProcess({TALMORA_UPDATE_BIN, "-game-dir", dir / "game", "-cdn",
                                          "http://127.0.0.1:9/", "-limit-rate", rate},
                                         out, dir.Path().string());
    EXPECT_EQ(code, 2) << rate;
    EXPECT_TRUE(out.starts_with(fmt::format("invalid value \"{}\" for flag -limit-rate: ", rate)))
        << out;
    EXPECT_FALSE(fs::exists(dir / "game")) << "nothing is touched";
  }
}

TEST_F(UpdateE2E, TwoUpdatersOnOneFolderEndUpToDateOrRefusedAndNeverDamageIt) {
  // Rate-limited so that the two runs overlap: each round has megabytes to fetch.
  testing::NginxServer server(site.Root(), "4m");
  // Round 1 installs 2 MiB through the base package; each later round replaces a.pak and adds one
  // new 1 MiB file, so every round has megabytes to fetch.
  Tree build = {{"Talmora.exe", "client"}, {"data/a.pak", randomBytes(2 << 20, 10)}};
  site.PublishBase(1, build);
  int refused = 0;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(fmt::format("build {}", round));
    if (round > 1) {
      build[fmt::format("data/r{}.pak", round)] = randomBytes(1 << 20, 20 + round);
      build["data/a.pak"] = randomBytes(1 << 20, 30 + round);
    }
    site.PublishManifest(round, build, {});
    // Both children start before either is waited on, so they compete for the same folder.
    testing::ChildProcess first(args(server), dir / fmt::format("first-{}.txt", round));
    testing::ChildProcess second(args(server), dir / fmt::format("second-{}.txt", round));
    for (testing::ChildProcess* child : {&first, &second}) {
      const int code = child->Wait();
      const std::string out = child->Output();
      // Each run must either finish the current build or be refused by the folder lock with exit
      // 1; any other result fails the test.
      if (code == 0) {
        EXPECT_NE(out.find(fmt::format("uptodate (build {})", round)), std::string::npos) << out;
      } else {
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("failed: Update failed: another update of this game folder is in "
                           "progress"),
                  std::string::npos)
            << out;
        ++refused;
      }
    }
    // A third run after both have exited must succeed and leave exactly the published build,
    // showing that a refused or competing run left no damage.
    std::string out;
    ASSERT_EQ(update(server, out), 0) << out;
    EXPECT_NE(out.find(fmt::format("uptodate (build {})", round)), std::string::npos) << out;
    EXPECT_EQ(installed(), build);
  }
  // The refusal count is recorded, not asserted; it can be zero if the two runs never overlapped.
  RecordProperty("refusedRuns", refused);
}

}  // namespace
}  // namespace talmora
