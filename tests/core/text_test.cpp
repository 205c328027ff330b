/*
 * Tests the text helpers. Quote wraps text in quotes and escapes what cannot be shown as it is.
 * FormatDuration writes compact unit strings. Case mapping and trimming handle Unicode while
 * passing invalid bytes through, and ValidUtf8 refuses out-of-range and truncated sequences.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace talmora::core {
namespace {

TEST(Text, QuoteTable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // a surrogate is invalid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format), above the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Text, FormatDurationLikeGo) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Units step from nanoseconds through microseconds and milliseconds to seconds. Minutes and
  // hours lead as whole prefixes, as in 2m3.004s, trailing zeros are dropped, and zero is written
  // as 0s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {350ms, "350ms"},
      {1500ms, "1.5s"},
      {minutes(2) + seconds(3) + milliseconds(4), "2m3.004s"},
      {hours(1), "1h0m0s"},
      {-1500ms, "-1.5s"},
      {10s, "10s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, CaseMappingIsUnicodeAware) {
  EXPECT_EQ(ToLower("Data/\xc3\x84PFEL.PAK"), "data/\xc3\xa4pfel.pak");
  EXPECT_TRUE(EqualFold("SYSTEM", "system"));
  EXPECT_TRUE(EqualFold("\xce\xa3", "\xcf\x83"));  // Greek capital and small sigma
  EXPECT_FALSE(EqualFold("a", "b"));
  // The literal is split so that \xff is not read together with the following A as one hex escape.
  EXPECT_EQ(ToLower("\xff"
                    "A"),
            "\xff"
            "a");  // invalid bytes survive
}

TEST(Text, TrimSpaceCoversUnicodeBlanks) {
  EXPECT_EQ(TrimSpace("  \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace(" \t "), "");
  // Invalid bytes are kept and are not treated as blanks.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Text, DecodeRejectsWhatGoRejects) {
  EXPECT_TRUE(ValidUtf8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // truncated
}

}  // namespace
}  // namespace talmora::core
