/*
 * Tests the launcher's command-line parser and its usage text. ParseCommandLine returns a
 * ParsedCommandLine holding the decoded Options, any text to print in Output and, when the program
 * should stop, an ExitStatus. That status is 0 after help, or 2 after a bad argument, in which
 * case Output holds the reason followed by the usage text. Options take one or two leading dashes,
 * and a value goes either after "=" or in the next argument. Parsing stops at the first argument
 * that is not an option, and everything after it is ignored.
 */
#include "launcher/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/build_settings.h"

namespace talmora::launcher {
namespace {

// The expected usage text, byte for byte. Options appear in name order, each followed by a type
// word unless it is a bool, with a tab-indented description on the next line. The -cdn default is
// built from build::UpdateURL, so the test follows the update address of whatever build it runs
// in.
const std::string kUsage =
    "Usage of talmora-launcher:\n"
    "  -cdn string\n"
    "    \tupdate server base URL (for local testing) (default \"" +
    std::string(build::UpdateURL) +
    "\")\n"
    "  -debug\n"
    "    \tenable WebView2 dev tools and verbose logging\n"
    "  -game-dir string\n"
    "    \tgame folder (default: the folder of this exe)\n"
    "  -restarted-from int\n"
    "    \tinternal: pid of the launcher that relaunched us after a self-update\n";

// Every test parses under the same program name, so Output can be compared directly with kUsage.
ParsedCommandLine parse(const std::vector<std::string>& args) {
  return ParseCommandLine(args, "talmora-launcher");
}

TEST(CommandLine, UsageListsTheFourOptions) { EXPECT_EQ(Usage("talmora-launcher"), kUsage); }

// With no arguments nothing is printed and no exit is requested. CDN falls back to the build's
// update URL, while the other options stay empty or zero.
TEST(CommandLine, Defaults) {
  const ParsedCommandLine p = parse({});
  EXPECT_FALSE(p.ExitStatus.has_value());
  EXPECT_EQ(p.Options.GameDir, "");
  EXPECT_FALSE(p.Options.Debug);
  EXPECT_EQ(p.Options.CDN, build::UpdateURL);
  EXPECT_EQ(p.Options.RestartedFrom, 0);
  EXPECT_EQ(p.Output, "");
}

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string gameDir;
    bool debug;
    std::string cdn;
    int64_t restartedFrom;
  };
  const std::string def(build::UpdateURL);
  // A non-bool option consumes the next argument even when it looks like an option. A bool takes a
  // value only in the "=" form and accepts 1, 0, T, F, true and false. The integer option accepts
  // a 0x prefix, a leading-0 octal form, underscores between digits and a sign, so "0x1f" gives
  // 31, "010" gives 8 and "1_000" gives 1000.
  const std::vector<Case> cases = {
      {{"-game-dir", "/g"}, "/g", false, def, 0},
      {{"-game-dir=/g"}, "/g", false, def, 0},
      {{"--game-dir", "/g"}, "/g", false, def, 0},
      {{"--game-dir=/g=x"}, "/g=x", false, def, 0},
      {{"-game-dir="}, "", false, def, 0},
      {{"-game-dir", "-debug"}, "-debug", false, def, 0},  // the next argument is the value
      {{"-debug"}, "", true, def, 0},
      {{"--debug"}, "", true, def, 0},
      {{"-debug=true"}, "", true, def, 0},
      {{"-debug=1"}, "", true, def, 0},
      {{"-debug=T"}, "", true, def, 0},
      {{"-debug", "-debug=false"}, "", false, def, 0},
      {{"-debug=F"}, "", false, def, 0},
      {{"-debug=0"}, "", false, def, 0},
      {{"-debug", "false"}, "", true, def, 0},  // a bare bool takes no separate value
      {{"-cdn", "http://127.0.0.1:8000/"}, "", false, "http://127.0.0.1:8000/", 0},
      {{"-cdn="}, "", false, "", 0},
      {{"-restarted-from", "512"}, "", false, def, 512},
      {{"-restarted-from=512"}, "", false, def, 512},
      {{"-restarted-from=0x1f"}, "", false, def, 31},
      {{"-restarted-from=010"}, "", false, def, 8},
      {{"-restarted-from=1_000"}, "", false, def, 1000},
      {{"-restarted-from=-3"}, "", false, def, -3},
      {{"-restarted-from=+7"}, "", false, def, 7},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"stray", "-debug"}, "", false, def, 0},
      {{"-debug", "stray", "-game-dir", "/g"}, "", true, def, 0},
      {{"-", "-debug"}, "", false, def, 0},
      {{"--", "-debug"}, "", false, def, 0},
      {{"-debug", "--", "-bogus"}, "", true, def, 0},
      // Later options win.
      {{"-game-dir=/a", "-game-dir=/b"}, "/b", false, def, 0},
  };
  for (const Case& c : cases) {
    const ParsedCommandLine p = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    // A valid command line must never request an exit. Output is streamed on failure to show what
    // the parser complained about.
    EXPECT_FALSE(p.ExitStatus.has_value()) << label << "\n" << p.Output;
    EXPECT_EQ(p.Options.GameDir, c.gameDir) << label;
    EXPECT_EQ(p.Options.Debug, c.debug) << label;
    EXPECT_EQ(p.Options.CDN, c.cdn) << label;
    EXPECT_EQ(p.Options.RestartedFrom, c.restartedFrom) << label;
  }
}

// Help is recognised as -h or -help with one or two dashes, and it still wins after a valid
// option. Because -h comes first in the last case, the unknown option after it is never reported.
TEST(CommandLine, HelpPrintsUsageAndEndsWithZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-debug", "-h"}, {"-h", "-bogus"}}) {
    const ParsedCommandLine p = parse(args);
    ASSERT_TRUE(p.ExitStatus.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(*p.ExitStatus, 0);
    EXPECT_EQ(p.Output, kUsage);
  }
}

TEST(CommandLine, ErrorsPrintTheReasonAndUsageAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Option names are case-sensitive, so -Debug is unknown, and the reason always shows a single
  // dash even when two were given. Three dashes or an empty name counts as bad syntax. Integer
  // text is refused for a trailing letter, emptiness, a leading 0 followed by 8 or 9, or doubled
  // underscores. A value that is merely too large gets "value out of range" instead of "parse
  // error".
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"-debug", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-game-dir"}, "flag needs an argument: -game-dir"},
      {{"-cdn"}, "flag needs an argument: -cdn"},
      {{"-restarted-from"}, "flag needs an argument: -restarted-from"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-restarted-from=abc"}, "invalid value \"abc\" for flag -restarted-from: parse error"},
      {{"-restarted-from", "12x"}, "invalid value \"12x\" for flag -restarted-from: parse error"},
      {{"-restarted-from="}, "invalid value \"\" for flag -restarted-from: parse error"},
      {{"-restarted-from=09"}, "invalid value \"09\" for flag -restarted-from: parse error"},
      {{"-restarted-from=1__0"}, "invalid value \"1__0\" for flag -restarted-from: parse error"},
      {{"-restarted-from=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -restarted-from: value out of range"},
  };
  // Every failure prints the reason line followed directly by the full usage text.
  for (const Case& c : cases) {
    const ParsedCommandLine p = parse(c.args);
    ASSERT_TRUE(p.ExitStatus.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*p.ExitStatus, 2);
    EXPECT_EQ(p.Output, c.reason + "\n" + kUsage);
  }
}

// Both ends of int64 are accepted exactly, and one past INT64_MAX ends with status 2 instead of
// wrapping.
TEST(CommandLine, IntegerLimits) {
  EXPECT_EQ(parse({"-restarted-from=9223372036854775807"}).Options.RestartedFrom, INT64_MAX);
  EXPECT_EQ(parse({"-restarted-from=-9223372036854775808"}).Options.RestartedFrom, INT64_MIN);
  EXPECT_EQ(parse({"-restarted-from=9223372036854775808"}).ExitStatus, 2);
}

}  // namespace
}  // namespace talmora::launcher
