/*
 * Drives FlagSet through a fixture that defines one flag of each kind. It checks the sorted usage
 * text, the accepted spellings of flags and values, help with exit 0, usage errors with exit 2
 * followed by the reason and usage, a custom header, and the 64-bit limits of ParseInteger. Parse
 * writes through the pointers registered on the set and keeps leftover positional arguments in
 * Args. Its FlagOutcome carries an Exit only when the program should stop.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmora::core {
namespace {

// Every kind of flag, as the tools define them.
struct Values {
  std::string key;
  std::string mode = "fast";
  bool force = false;
  bool v = false;
  int64_t build = 0;
  std::vector<std::string> deletes;
};

// Registers each flag against a field of the caller's Values, so v must outlive the returned set.
// The mode validator accepts only fast or slow, and its error text is the reason seen in the error
// table.
FlagSet makeSet(Values& v) {
  FlagSet set("tool release");
  // The backquoted word in the help becomes the value name in the usage, as "-key KEYFILE" shows.
  set.String("key", &v.key, "signing key `KEYFILE`");
  set.String("mode", &v.mode, "how to work", [](std::string_view value) -> Status {
    if (value == "fast" || value == "slow") return {};
    return Fail(Error::New("want fast or slow"));
  });
  set.Bool("force", &v.force, "publish even when not newer");
  set.Bool("v", &v.v, "verbose");
  set.Int64("build", &v.build, "build `N` to publish");
  set.Strings("delete", &v.deletes, "a path the update deletes (repeatable)");
  return set;
}

// Flags are sorted by name. The value name comes from the backquotes or else from the kind,
// "string" or "value". The one-letter flag -v shares its line with its help, and only a non-zero
// default, as with mode, is shown.
const std::string kUsage =
    "Usage of tool release:\n"
    "  -build N\n"
    "    \tbuild N to publish\n"
    "  -delete value\n"
    "    \ta path the update deletes (repeatable)\n"
    "  -force\n"
    "    \tpublish even when not newer\n"
    "  -key KEYFILE\n"
    "    \tsigning key KEYFILE\n"
    "  -mode string\n"
    "    \thow to work (default \"fast\")\n"
    "  -v\tverbose\n";

TEST(Flags, UsageSortsFlagsNamesValuesAndShowsOnlyNonZeroDefaults) {
  Values v;
  EXPECT_EQ(makeSet(v).Usage(), kUsage);
}

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Values want;
    std::vector<std::string> rest;
  };
  // Each case gives the arguments, the expected fields (fields left unset keep the fixture
  // defaults) and the leftover positional arguments. Parsing stops at the first non-flag, at a
  // lone "-" or after "--". The form -key= gives an empty value, and a bool flag takes a value
  // only through "=".
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{"-key", "k.pem"}, {.key = "k.pem"}, {}},
      {{"--key=k.pem"}, {.key = "k.pem"}, {}},
      {{"-key=a=b"}, {.key = "a=b"}, {}},
      {{"-key", "-force"}, {.key = "-force"}, {}},  // the next argument is the value
      {{"-key="}, {}, {}},
      {{"-mode", "slow"}, {.mode = "slow"}, {}},
      {{"-force"}, {.force = true}, {}},
      {{"--force=false"}, {}, {}},
      {{"-force", "-force=0"}, {}, {}},
      {{"-force", "false"}, {.force = true}, {"false"}},  // a bare bool takes no value
      {{"-v"}, {.v = true}, {}},
      {{"-build", "7"}, {.build = 7}, {}},
      {{"-build=0x10"}, {.build = 16}, {}},
      {{"-build=-0b11"}, {.build = -3}, {}},
      {{"-build=0o17"}, {.build = 15}, {}},
      {{"-build=1_000"}, {.build = 1000}, {}},
      {{"-delete", "a", "--delete=b", "-delete", "a"}, {.deletes = {"a", "b", "a"}}, {}},
      {{"-build=1", "-build=2"}, {.build = 2}, {}},  // the later one wins
      {{"game", "site"}, {}, {"game", "site"}},
      {{"-force", "game", "-build", "3"}, {.force = true}, {"game", "-build", "3"}},
      {{"-force", "--", "-build"}, {.force = true}, {"-build"}},
      {{"-", "-force"}, {}, {"-", "-force"}},
  };
  // Each case gets a fresh Values and set, so no result carries over.
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    Values v;
    FlagSet set = makeSet(v);
    const FlagOutcome out = set.Parse(c.args);
    // An Exit here would mean help or a usage error; the output is printed to explain it.
    EXPECT_FALSE(out.Exit.has_value()) << label << "\n" << out.Output;
    EXPECT_EQ(v.key, c.want.key) << label;
    EXPECT_EQ(v.mode, c.want.mode) << label;
    EXPECT_EQ(v.force, c.want.force) << label;
    EXPECT_EQ(v.v, c.want.v) << label;
    EXPECT_EQ(v.build, c.want.build) << label;
    EXPECT_EQ(v.deletes, c.want.deletes) << label;
    EXPECT_EQ(set.Args(), c.rest) << label;
  }
}

TEST(Flags, HelpEndsWithZeroAndTheUsage) {
  // Help wins even after other flags. "-h -bogus" shows that parsing stops at help before reaching
  // the unknown flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-force", "-help"}, {"-h", "-bogus"}}) {
    Values v;
    const FlagOutcome out = makeSet(v).Parse(args);
    EXPECT_EQ(out.Exit, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(out.Output, kUsage);
  }
}

TEST(Flags, UsageErrorsEndWithTwoTheReasonAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Flag names are case-sensitive, and three dashes or an empty name count as bad syntax. "09" and
  // a doubled underscore fail as numbers. The validator's own error text follows the rejected
  // value.
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-Force"}, "flag provided but not defined: -Force"},
      {{"---force"}, "bad flag syntax: ---force"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-key"}, "flag needs an argument: -key"},
      {{"-delete"}, "flag needs an argument: -delete"},
      {{"-force=yes"}, "invalid boolean value \"yes\" for -force: parse error"},
      {{"-build", "seven"}, "invalid value \"seven\" for flag -build: parse error"},
      {{"-build=09"}, "invalid value \"09\" for flag -build: parse error"},
      {{"-build=1__0"}, "invalid value \"1__0\" for flag -build: parse error"},
      {{"-build=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -build: value out of range"},
      {{"-mode=quick"}, "invalid value \"quick\" for flag -mode: want fast or slow"},
  };
  for (const Case& c : cases) {
    Values v;
    const FlagOutcome out = makeSet(v).Parse(c.args);
    EXPECT_EQ(out.Exit, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.Output, c.reason + "\n" + kUsage);
  }
}

TEST(Flags, UsageErrorAfterParsingAndACustomHeader) {
  Values v;
  FlagSet set = makeSet(v);
  set.SetUsageHeader("Usage: tool release [flags] GAMEDIR SITEDIR\n");
  // UsageError can be called after Parse to reject positional arguments; the custom header
  // replaces only the first usage line.
  const FlagOutcome out = set.UsageError("want two arguments");
  EXPECT_EQ(out.Exit, 2);
  // Taking the substring after the first newline drops the default header line from kUsage.
  EXPECT_EQ(out.Output, "want two arguments\nUsage: tool release [flags] GAMEDIR SITEDIR\n" +
                            kUsage.substr(kUsage.find('\n') + 1));
}

TEST(Flags, IntegerLimits) {
  EXPECT_EQ(ParseInteger("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInteger("-9223372036854775808"), INT64_MIN);
  // The magnitude 0x8000000000000000 fits only when negated, landing exactly on INT64_MIN.
  EXPECT_EQ(ParseInteger("-0x8000000000000000"), INT64_MIN);
  // One past INT64_MAX gives the range error, which differs from the parse error for a sign with
  // no digits.
  EXPECT_EQ(ParseInteger("9223372036854775808").error().Message(), "value out of range");
  EXPECT_EQ(ParseInteger("+").error().Message(), "parse error");
  EXPECT_EQ(ParseInteger("0"), 0);
}

}  // namespace
}  // namespace talmora::core
