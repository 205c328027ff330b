// The launcher as a real process: command line, single instance, log file, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "launcher/launcher_process.h"
#include "patcher/updater.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace talmora::launcher {
namespace {

using namespace std::chrono_literals;
using testing::LauncherProcess;
using testing::ReadFile;
using testing::WaitForContent;

// Splits text at newlines. A final newline adds no empty trailing element, so three terminated
// lines give three entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets a fresh temporary folder holding the runtime folder, the per-process standard
// error files and the game folder, whose Log subfolder receives the launcher's log.
class LauncherTest : public ::testing::Test {
 protected:
  std::string runtime() const { return dir_ / "runtime"; }
  std::string errPath(int n) const { return dir_ / ("stderr-" + std::to_string(n)); }
  std::string logPath(const std::string& game) const { return game + "/Log/talmora-launcher.log"; }
  // The runtime folder is made owner-only (0700) before any launcher starts, as required of an
  // XDG_RUNTIME_DIR.
  void SetUp() override {
    std::filesystem::create_directories(runtime());
    chmod(runtime().c_str(), 0700);
    game_ = dir_ / "game";
  }
  // What a launcher with a window gets: the test's display and private data folders.
  std::vector<std::string> windowEnv() const {
    // An unset DISPLAY still yields "DISPLAY=". The cache, data and config folders keep the
    // window's files inside the test folder.
    const char* display = std::getenv("DISPLAY");
    return {"DISPLAY=" + std::string(display ? display : ""), "XDG_CACHE_HOME=" + (dir_ / "cache"),
            "XDG_DATA_HOME=" + (dir_ / "data"), "XDG_CONFIG_HOME=" + (dir_ / "config")};
  }
  // Starts a launcher with its window on game_ and waits until it has started its update
  // check.
  std::unique_ptr<LauncherProcess> startRunning(int n, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = windowEnv();
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto p = std::make_unique<LauncherProcess>(std::vector<std::string>{"-game-dir", game_},
                                               runtime(), errPath(n), env);
    // Waiting for the log line beginning "update " means later signals and second launchers meet a
    // launcher that is already fully running. On timeout the log and standard error are printed.
    EXPECT_TRUE(WaitForContent(logPath(game_), "msg=\"update ", 20000ms))
        << ReadFile(logPath(game_)) << ReadFile(errPath(n));
    return p;
  }

  talmora::testing::TempDir dir_;
  std::string game_;
};

// Help goes to standard error. Only fragments are checked, because the default update URL depends
// on the build.
TEST_F(LauncherTest, HelpListsTheFourOptionsAndEndsWithZero) {
  LauncherProcess p({"-h"}, runtime(), errPath(0));
  EXPECT_EQ(p.Wait(20000ms), 0);
  const std::string err = ReadFile(errPath(0));
  for (const char* option :
       {"-game-dir string", "-debug", "-cdn string", "-restarted-from int",
        "game folder (default: the folder of this exe)",
        "enable WebView2 dev tools and verbose logging",
        "update server base URL (for local testing) (default \"",
        "internal: pid of the launcher that relaunched us after a self-update"}) {
    EXPECT_NE(err.find(option), std::string::npos) << option << "\n" << err;
  }
  EXPECT_TRUE(err.starts_with("Usage of ")) << err;
}

// Both an unknown option and an unparsable integer value end the process with status 2, and the
// reason line comes before the usage text.
TEST_F(LauncherTest, UnknownOptionEndsWithTwo) {
  LauncherProcess p({"-no-such-option"}, runtime(), errPath(0));
  EXPECT_EQ(p.Wait(20000ms), 2);
  const std::string err = ReadFile(errPath(0));
  EXPECT_TRUE(err.starts_with("flag provided but not defined: -no-such-option\nUsage of ")) << err;
  LauncherProcess bad({"-restarted-from=x"}, runtime(), errPath(1));
  EXPECT_EQ(bad.Wait(20000ms), 2);
}

TEST_F(LauncherTest, LogLinesMatchTheFormatByteForByte) {
  // A folder name that needs every kind of quoting: blank, quotes, control byte, bad UTF-8.
  game_ = dir_ / "g \"q\"\t\xff";
  // TZ=CET-1 fixes the UTC offset at +01:00, so the timestamp pattern can require it.
  auto p = startRunning(0, {"TZ=CET-1"});
  p->Signal(SIGTERM);
  ASSERT_EQ(p->Wait(20000ms), 0) << ReadFile(errPath(0));

  // The folder name as it must appear in the log: wrapped in quotes, inner quotes
  // backslash-escaped, the tab written as \t and the invalid byte as \xff, while the blank needs
  // only the surrounding quotes.
  const std::string quotedDir = "\"" + (dir_ / "g") + " \\\"q\\\"\\t\\xff\"";
  const std::vector<std::string> got = lines(ReadFile(logPath(game_)));
  // Exactly three lines are expected: the start line, the update result and the stop line.
  ASSERT_EQ(got.size(), 3u) << ReadFile(logPath(game_));
  // Every line must begin with a millisecond timestamp at the fixed offset. That prefix is cut off
  // so the rest of each line can be compared exactly.
  const std::regex time(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+01:00 )");
  std::vector<std::string> rest;
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, time) && m.position(0) == 0) << line;
    rest.push_back(line.substr(m.length(0)));
  }
  EXPECT_EQ(rest[0], "level=INFO msg=\"launcher starting\" gameDir=" + quotedDir);
  // The update line's content is checked only when no update key is embedded.
  if (patcher::EmbeddedKey().empty()) {
    EXPECT_EQ(rest[1],
              "level=WARN msg=\"update did not complete\" phase=notconfigured "
              "err=\"updates not configured\"");
  }
  EXPECT_EQ(rest[2], "level=INFO msg=\"launcher stopped\"");
  // The log must end with a newline, so the last line was written whole.
  EXPECT_EQ(ReadFile(logPath(game_)).back(), '\n');
}

// A second launcher on the same game and runtime folders exits with 0 after a single message,
// writes nothing to the log and leaves the first one running. It has no display, so an exit code
// of 0 rather than 1 shows it never tried to make a window.
TEST_F(LauncherTest, SecondLauncherIsRefusedAndLeavesTheFirstAlone) {
  auto first = startRunning(0);
  const std::string logBefore = ReadFile(logPath(game_));

  LauncherProcess second({"-game-dir", game_, "-debug"}, runtime(), errPath(1));
  EXPECT_EQ(second.Wait(20000ms), 0);
  EXPECT_EQ(ReadFile(errPath(1)), "Talmora Online: Talmora launcher is already running.\n");
  EXPECT_EQ(ReadFile(logPath(game_)), logBefore);
  // A zero timeout checks the first launcher once, without waiting.
  EXPECT_FALSE(first->Wait(0ms).has_value()) << "the first launcher must still run";

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20000ms), 0) << ReadFile(logPath(game_)) << ReadFile(errPath(0));
}

// Each signal gets a fresh game folder, so the log holds only this run, and a standard error file
// named by the signal number.
TEST_F(LauncherTest, StopSignalsShutDownCleanly) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(game_);
    auto p = startRunning(signal);
    p->Signal(signal);
    EXPECT_EQ(p->Wait(20000ms), 0) << ReadFile(logPath(game_)) << ReadFile(errPath(signal));
    const std::vector<std::string> got = lines(ReadFile(logPath(game_)));
    ASSERT_FALSE(got.empty());
    // A clean stop ends with exit 0 and the stop line last, whichever of the three signals
    // arrived.
    EXPECT_TRUE(got.back().ends_with(" level=INFO msg=\"launcher stopped\"")) << got.back();
  }
}

TEST_F(LauncherTest, AWindowThatCannotBeShownEndsWithOneAndNoShutdown) {
  // No display: the window cannot be made.
  LauncherProcess p({"-game-dir", game_}, runtime(), errPath(0));
  EXPECT_EQ(p.Wait(20000ms), 1);
  // The player-facing message goes to standard error and begins with the same text every time.
  EXPECT_TRUE(ReadFile(errPath(0))
                  .starts_with("Talmora Online: The WebKitGTK web view is required to show the "
                               "launcher but could not be started.\n\nInstall it from "))
      << ReadFile(errPath(0));
  const std::vector<std::string> got = lines(ReadFile(logPath(game_)));
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find(" level=ERROR msg=\"window failed\" err="), std::string::npos)
      << got.back();
  // The player's text names no cause; the log does.
  EXPECT_TRUE(got.back().ends_with(" cause=\"cannot open the display\"")) << got.back();
  // No stop line shows that shutdown never ran after the window failed.
  EXPECT_EQ(ReadFile(logPath(game_)).find("launcher stopped"), std::string::npos);
}

// A -restarted-from pid that has already ended means there is nothing to wait for. The second
// launcher therefore reaches the single-instance refusal within 5 seconds.
TEST_F(LauncherTest, RestartedFromAnEndedProcessDoesNotWait) {
  auto first = startRunning(0);
  // /bin/true is spawned and reaped, so its pid names a process that no longer exists.
  auto gone = platform::Spawn({.Program = "/bin/true"});
  ASSERT_TRUE(gone.has_value());
  ASSERT_TRUE(platform::WaitChild(*gone).has_value());

  const auto start = std::chrono::steady_clock::now();
  LauncherProcess second({"-restarted-from", std::to_string(*gone), "-game-dir", game_}, runtime(),
                         errPath(1));
  EXPECT_EQ(second.Wait(20000ms), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ReadFile(errPath(1)), "Talmora Online: Talmora launcher is already running.\n");

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20000ms), 0) << ReadFile(logPath(game_)) << ReadFile(errPath(0));
}

TEST_F(LauncherTest, RestartedFromALiveProcessWaitsForIt) {
  auto first = startRunning(0);
  auto predecessor = platform::Spawn({.Program = "/bin/sleep", .Args = {"2"}});
  ASSERT_TRUE(predecessor.has_value());

  const auto start = std::chrono::steady_clock::now();
  LauncherProcess second({"-restarted-from=" + std::to_string(*predecessor), "-game-dir", game_},
                         runtime(), errPath(1));
  EXPECT_EQ(second.Wait(20000ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  (void)platform::WaitChild(*predecessor);

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20000ms), 0) << ReadFile(logPath(game_)) << ReadFile(errPath(0));
}

}  // namespace
}  // namespace talmora::launcher
