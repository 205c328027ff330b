/*
 * Tests the saved build record and the RFC 3339 time text it uses. saveState writes a two-field
 * JSON object, a build number and an applied time, and InstalledBuild reads it back, giving 0 when
 * the state file is absent or damaged. formatTime writes UTC with the fraction's trailing zeros
 * trimmed. parseTime accepts only strict RFC 3339 and refuses times that a nanosecond time point
 * cannot hold.
 */
#include "patcher/internal/state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

using namespace std::chrono;

TEST(State, SavedBuildReadsBackWithAnRfc3339UtcTime) {
  testing::TempDir dir;
  Updater u{.GameDir = dir.Path().string()};
  EXPECT_EQ(u.InstalledBuild(), 0);  // no state folder yet
  const auto before = system_clock::now();
  ASSERT_TRUE(saveState(u, 42));
  EXPECT_EQ(u.InstalledBuild(), 42);

  const auto doc = nlohmann::json::parse(dir.Read(".talmora/state.json"));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.at("build"), 42);
  const std::string applied = doc.at("applied");
  // A fraction, when present, has at most nine digits and ends in a nonzero one, so the pattern
  // also checks that trailing zeros were trimmed.
  EXPECT_TRUE(
      std::regex_match(applied, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << applied;
  auto parsed = parseTime(applied);
  ASSERT_TRUE(parsed);
  // parseTime yields nanosecond time points, so the earlier clock reading is cast to compare on
  // equal terms.
  EXPECT_GE(*parsed, time_point_cast<nanoseconds>(before));
}

TEST(State, FormatTimeDropsTrailingFractionZeros) {
  const sysTime base = sys_days{2024y / May / 1} + 12h + 3min + 4s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "2024-05-01T12:03:04Z"},
      {500ms, "2024-05-01T12:03:04.5Z"},
      {120us, "2024-05-01T12:03:04.00012Z"},
      {1ns, "2024-05-01T12:03:04.000000001Z"},
      {123456789ns, "2024-05-01T12:03:04.123456789Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTime(base + c.fraction), c.text);
    EXPECT_EQ(parseTime(c.text), base + c.fraction);
  }
  // One nanosecond before the epoch formats as the previous second plus .999999999, not as a
  // negative fraction.
  EXPECT_EQ(formatTime(sysTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(State, ParseTimeIsStrictRfc3339) {
  const sysTime noon = sys_days{2024y / February / 29} + 12h;
  EXPECT_EQ(parseTime("2024-02-29T12:00:00Z"), noon);
  // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00Z, and 11:00 at -01:00 is
  // 12:00Z.
  EXPECT_EQ(parseTime("2024-02-29T14:30:00+02:30"), noon);
  EXPECT_EQ(parseTime("2024-02-29T11:00:00-01:00"), noon);
  // A tenth fraction digit is accepted but dropped, so .1234567891 becomes 123456789 ns.
  EXPECT_EQ(parseTime("2024-02-29T12:00:00.1234567891Z"), noon + 123456789ns);
  const char* invalid[] = {
      "",
      "yesterday",
      "2024-02-29",
      "2024-02-29 12:00:00Z",
      "2024-02-29t12:00:00Z",
      "2024-02-29T12:00:00",
      "2024-02-29T12:00:00z",
      "2023-02-29T12:00:00Z",
      "2024-13-01T12:00:00Z",
      "2024-04-31T12:00:00Z",
      "2024-02-29T24:00:00Z",
      "2024-02-29T12:60:00Z",
      "2024-02-29T12:00:60Z",
      "2024-02-29T12:00:00.Z",
      "2024-02-29T12:00:00+0200",
      "2024-02-29T12:00:00+24:00",
      "2024-02-29T12:00:00Z ",
      "+024-02-29T12:00:00Z",
      // Real dates, but outside what a nanosecond time holds: refused, not wrapped around.
      "0000-01-01T00:00:00Z",
      "1677-09-21T00:00:00Z",
      "2262-04-12T00:00:00Z",
      "9999-12-31T23:59:59+23:59",
  };
  for (const char* text : invalid) EXPECT_FALSE(parseTime(text)) << text;
}

TEST(State, DamagedStateReadsAsBuildZero) {
  struct Case {
    const char* content;
    int64_t build;
  };
  // The applied time is optional, but when present it must be a string holding a valid time. The
  // build must be a nonnegative integer that fits, so 42.5, the string "42", -1 and
  // 18446744073709551615 all read as 0, as do non-object JSON and trailing text.
  const Case cases[] = {
      {R"({"build":42,"applied":"2024-05-01T12:00:00Z"})", 42},
      {R"({"build":42,"applied":"2024-05-01T12:00:00Z","note":"kept"})", 42},
      {R"({"build":42})", 42},
      {R"({"build":42,"applied":"not a time"})", 0},
      {R"({"build":42,"applied":"2024-05-01"})", 0},
      {R"({"build":42,"applied":17})", 0},
      {R"({"build":"42","applied":"2024-05-01T12:00:00Z"})", 0},
      {R"({"build":42.5})", 0},
      {R"({"build":18446744073709551615})", 0},
      {R"({"build":-1,"applied":"2024-05-01T12:00:00Z"})", 0},
      {R"([42])", 0},
      {"not json", 0},
      {"", 0},
      {R"({"build":42} trailing)", 0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.Write(".talmora/state.json", c.content);
    EXPECT_EQ(Updater{.GameDir = dir.Path().string()}.InstalledBuild(), c.build) << c.content;
  }
}

}  // namespace
}  // namespace talmora::patcher
