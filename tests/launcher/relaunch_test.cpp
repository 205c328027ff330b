/*
 * Tests how the launcher restarts itself. relaunchArgs removes every form of -restarted-from,
 * appends "-restarted-from=<pid>" last and replaces the game folder value with the given absolute
 * folder. relaunch starts the executable in the game folder, in its own session, with arguments
 * taken from what rememberCommandLine stored.
 */
#include "launcher/relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "launcher/launcher_process.h"
#include "support/temp_dir.h"

namespace talmora::launcher {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(Relaunch, ArgumentRewriting) {
  struct Case {
    Args in, want;
    std::string gameDir = "/g";
  };
  // Both "-restarted-from=N" and the two-argument form are removed, including a trailing one that
  // has no value. Other options keep their order and spelling, and arguments after a non-option
  // such as "stray" are kept too. The -game-dir value is swapped for gameDir in whichever form it
  // was given.
  const std::vector<Case> cases = {
      {{"-debug", "-restarted-from=512"}, {"-debug", "-restarted-from=77"}},
      {{"-restarted-from", "512", "-game-dir", "D:\\G"},
       {"-game-dir", "D:\\G", "-restarted-from=77"},
       "D:\\G"},
      {{}, {"-restarted-from=77"}},
      {{"-game-dir", "/g", "-debug"}, {"-game-dir", "/g", "-debug", "-restarted-from=77"}},
      {{"-restarted-from"}, {"-restarted-from=77"}},
      {{"-restarted-from=1", "-restarted-from", "2", "-cdn=x"}, {"-cdn=x", "-restarted-from=77"}},
      {{"-game-dir", "/a b", "stray"},
       {"-game-dir", "/a b", "stray", "-restarted-from=77"},
       "/a b"},
      // A relative folder would be taken against the game folder the new process starts in.
      {{"-game-dir", "Games/Talmora", "-debug"},
       {"-game-dir", "/home/p/Games/Talmora", "-debug", "-restarted-from=77"},
       "/home/p/Games/Talmora"},
      {{"-game-dir=Games/T"}, {"-game-dir=/home/p/Games/T", "-restarted-from=77"},
       "/home/p/Games/T"},
      {{"--game-dir", "."}, {"--game-dir", "/home/p", "-restarted-from=77"}, "/home/p"},
      {{"--game-dir=."}, {"--game-dir=/home/p", "-restarted-from=77"}, "/home/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relaunchArgs(c.in, 77, c.gameDir), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(Relaunch, StartsTheExecutableInTheGameFolderInItsOwnSession) {
  talmora::testing::TempDir dir;
  const std::string game = (dir.Path() / "game dir").string();
  std::filesystem::create_directories(game);
  const std::string out = dir / "out";
  // Records its working folder, its arguments and whether it leads its own session.
  const std::string script = dir.Write(
      "new-launcher",
      "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;"
      " read -r stat < /proc/$$/stat; set -- $stat; [ \"$6\" = \"$$\" ] && echo own-session;"
      " } > \"" +
          out + ".tmp\"\nmv \"" + out + ".tmp\" \"" + out + "\"\n");
  // The script writes to a temporary name and then renames it, so the poll for a newline never
  // sees a half-written file.
  chmod(script.c_str(), 0755);

  // The remembered command line carries an old -restarted-from value, which the expected output
  // shows replaced by this test's own pid.
  std::vector<std::string> argvText = {"talmora-launcher", "-restarted-from", "5", "-game-dir",
                                       game};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  rememberCommandLine(static_cast<int>(argv.size()), argv.data());

  ASSERT_TRUE(relaunch(script, game).has_value());
  ASSERT_TRUE(testing::WaitForContent(out, "\n", 10000ms));
  std::ostringstream want;
  // The expected order is the working folder, then the rewritten arguments, then "own-session",
  // which the script prints when its session id equals its own pid.
  want << game << "\n-game-dir\n" << game << "\n-restarted-from=" << getpid() << "\nown-session\n";
  EXPECT_EQ(testing::ReadFile(out), want.str());
}

TEST(Relaunch, FailureToStartIsReported) {
  // Both an empty path and a missing file make relaunch report failure rather than a started
  // process.
  EXPECT_FALSE(relaunch("", "/").has_value());
  EXPECT_FALSE(relaunch("/nonexistent/TalmoraLauncher", "/").has_value());
}

}  // namespace
}  // namespace talmora::launcher
