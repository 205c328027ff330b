/*
 * Tests the INI layer: the line splitter, the header and key parsers, and Get and Set, where Set
 * changes one key and keeps every other byte. Property tests run over hand-picked samples plus
 * 2000 files generated from a fixed seed. Split then join must give back the input, setting a key
 * to its current value must change nothing, and a new value must read back without disturbing
 * other keys. keysIn finds keys with the same split, sectionName and keyValue, so the properties
 * are checked against the parser's own view. Worked examples pin exact bytes for insertion points,
 * line endings and case folding.
 */
#include "gameconfig/ini.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace talmora::gameconfig {
namespace {

// Real-world shapes plus the awkward ones: mixed endings, lone carriage returns, no final
// line feed, a byte order mark, NUL bytes and bytes that are not UTF-8.
const std::vector<std::string> sampleFiles = {
    "",
    "\n",
    "\r\n",
    "\r",
    "\r\r\n\n",
    "[SYSTEM]",
    "A=1",
    "\xEF\xBB\xBF[SYSTEM]\r\nSCREENWIDTH=800\r\nSCREENHEIGHT=600\r\nSOUND=0\r\n",
    "[SYSTEM]\r\nSCREENWIDTH=1024\nSCREENHEIGHT = 768 ; "
    "tall\r\n\r\n[SERVER]\nIP=1.2.3.4\nPORT=5999",
    "; comment\r\n# other\r\n[system]\r\nsound=1\rAvatar=2\r\n[Server]\r\nip=x\n",
    "[SYSTEM]\nA=1\n[OTHER]\nB=2\n[system]\nC=3\n\n\n",
    std::string("[SYSTEM]\nA=\0x\n\0[SYSTEM\0]\nB=1\0\n", 29),
    "\xFF\xFE[\x80SYSTEM]\n\xC3\x28=\xE2\x82\n=\n==\n[]\n[ ]\nX=\xA0\xC2\xA0\n",
    "[S\xC3\x9FYSTEM]\r\nk=\xE2\x80\xA8v\xE2\x80\xA8\r\n",
};

// Random files over an alphabet that makes headers, keys, comments and every kind of
// line ending likely.
std::vector<std::string> generatedFiles() {
  // The pieces favour headers, key names, '=', blanks, comment signs, brackets and every line
  // ending, so generated files hit the parser's edge cases often.
  const std::vector<std::string> pieces = {
      "\n",           "\r\n", "\r",       "[SYSTEM]", "[system]", "[SERVER]",
      "[X]",          "A",    "sound",    "=",        "1",        " ",
      "\t",           ";",    "#",        "[",        "]",        std::string(1, '\0'),
      "\xEF\xBB\xBF", "\xFF", "\xC2\xA0", "Avatar",   "IP",       "x",
      "\xE2\x80\x83"};
  // The fixed seed makes the same 2000 files on every run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  std::vector<std::string> out;
  for (int n = 0; n < 2000; ++n) {
    std::string file;
    // Each file has 0 to 39 pieces, so empty files occur too.
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) file += pieces[random() % pieces.size()];
    out.push_back(std::move(file));
  }
  return out;
}

std::vector<std::string> allInputs() {
  std::vector<std::string> inputs = sampleFiles;
  for (std::string& file : generatedFiles()) inputs.push_back(std::move(file));
  return inputs;
}

// Every (section, key) pair that a reader of the file would find, as the file spells it.
std::vector<std::pair<std::string, std::string>> keysIn(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> keys;
  // Keys above every header have no section and are skipped, matching Get, which finds nothing for
  // them.
  std::optional<std::string> section;
  for (const line& l : split(file)) {
    if (auto name = sectionName(l.text)) {
      // Each header starts a new current section; a repeated section yields its pairs again, so a
      // pair may be listed twice.
      section = std::string(*name);
    } else if (auto kv = keyValue(l.text); kv && section) {
      keys.emplace_back(*section, std::string(kv->key));
    }
  }
  return keys;
}

// The round trip only holds if split keeps each line's text and its own ending exactly.
TEST(Lines, SplitThenJoinGivesBackEveryInput) {
  for (const std::string& input : allInputs()) {
    EXPECT_EQ(join(split(input)), input) << core::Quote(input);
  }
}

TEST(Lines, SplitKeepsEachLinesOwnEnding) {
  // "a\r\nb\nc\rd\r\n\re" splits into "a"+"\r\n", "b"+"\n", "c\rd"+"\r\n" (the lone carriage
  // return stays in the text) and "\re" with no ending. Empty input gives no lines, and "x\n"
  // gives one line, not a trailing empty one.
  const auto lines = split("a\r\nb\nc\rd\r\n\re");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].eol, "\r\n");
  EXPECT_EQ(lines[1].eol, "\n");
  EXPECT_EQ(lines[2].text, "c\rd");
  EXPECT_EQ(lines[2].eol, "\r\n");
  EXPECT_EQ(lines[3].text, "\re");
  EXPECT_EQ(lines[3].eol, "");
  EXPECT_TRUE(split("").empty());
  EXPECT_EQ(split("x\n").size(), 1u);
}

// Get returns the first match, and Set with that same value must return the bytes unchanged, even
// with comments, odd blanks or duplicate keys.
TEST(Set, CurrentValueGivesBackTheInputUnchanged) {
  for (const std::string& input : allInputs()) {
    for (const auto& [section, key] : keysIn(input)) {
      const auto value = Get(input, section, key);
      ASSERT_TRUE(value) << core::Quote(input) << " " << section << "/" << key;
      EXPECT_EQ(Set(input, section, key, *value), input) << core::Quote(input);
    }
  }
}

TEST(Set, NewValueIsReadBackAndTouchesNothingElse) {
  for (const std::string& input : allInputs()) {
    // Both keys come up often in generated files, so both the replace path and the insert path
    // run.
    for (const auto& [section, key] : {std::pair{"SYSTEM", "sound"}, std::pair{"X", "A"}}) {
      const std::string once = Set(input, section, key, "7");
      EXPECT_EQ(Get(once, section, key), "7") << core::Quote(input);
      // Setting the same value a second time must be a no-op.
      EXPECT_EQ(Set(once, section, key, "7"), once) << core::Quote(input);
      // Other keys keep their values.
      for (const auto& [otherSection, otherKey] : keysIn(input)) {
        // The changed key is skipped using the same case folding Get uses.
        if (core::EqualFold(otherSection, section) && core::EqualFold(otherKey, key)) continue;
        EXPECT_EQ(Get(once, otherSection, otherKey), Get(input, otherSection, otherKey))
            << core::Quote(input);
      }
    }
  }
}

// One byte-exact Set example; name is printed when the case fails.
struct SetCase {
  const char* name;
  std::string input;
  std::string section;
  std::string key;
  std::string value;
  std::string want;
};

// Line endings for inserted lines follow the file: "x\ny" takes its first ending "\n", while files
// with no ending at all ("", "[SYSTEM]", "A=1") get "\r\n".
TEST(Set, WorkedExamplesByteForByte) {
  const std::vector<SetCase> cases = {
      {"matching key keeps its spelling and the blank before =, loses value and comment",
       "[system]\nscreenwidth = 800 ; c\n\n[other]\nx=1", "SYSTEM", "SCREENWIDTH", "1024",
       "[system]\nscreenwidth =1024\n\n[other]\nx=1"},
      {"new key goes after the last non-blank line, before trailing blanks",
       "[SYSTEM]\nA=1\n; note\n\n\n[X]\n", "SYSTEM", "B", "2",
       "[SYSTEM]\nA=1\n; note\nB=2\n\n\n[X]\n"},
      {"single header without terminator", "[SYSTEM]", "SYSTEM", "B", "2", "[SYSTEM]\r\nB=2\r\n"},
      {"key above every header belongs to no section", "A=1", "SYSTEM", "B", "2",
       "A=1\r\n\r\n[SYSTEM]\r\nB=2\r\n"},
      {"empty file", "", "SYSTEM", "B", "2", "[SYSTEM]\r\nB=2\r\n"},
      {"byte order mark before the header", "\xEF\xBB\xBF[SYSTEM]\r\nA=1\r\n", "SYSTEM", "A", "2",
       "\xEF\xBB\xBF[SYSTEM]\r\nA=2\r\n"},
      {"a header with a comment is no header", "[SYSTEM]\n[OTHER]\n[SYSTEM] ; main\nA=1\n",
       "SYSTEM", "B", "2", "[SYSTEM]\nB=2\n[OTHER]\n[SYSTEM] ; main\nA=1\n"},
      {"a header with a comment is an ordinary line of the section above",
       "[SYSTEM]\nA=1\n[SYSTEM] ; main\n\n", "SYSTEM", "C", "3",
       "[SYSTEM]\nA=1\n[SYSTEM] ; main\nC=3\n\n"},
      {"blanks inside the brackets", "[ SYSTEM ]\nA=1\n", "system", "a", "2", "[ SYSTEM ]\nA=2\n"},
      {"repeated section: key found in the second occurrence",
       "[SYSTEM]\nA=1\n[X]\n[SYSTEM]\nB=1\n", "SYSTEM", "B", "2",
       "[SYSTEM]\nA=1\n[X]\n[SYSTEM]\nB=2\n"},
      {"repeated section: missing key after the later occurrence's last non-blank line",
       "[SYSTEM]\nA=1\n\n[X]\nY=1\n[SYSTEM]\nB=1\n\n[Z]\n", "SYSTEM", "C", "3",
       "[SYSTEM]\nA=1\n\n[X]\nY=1\n[SYSTEM]\nB=1\nC=3\n\n[Z]\n"},
      {"repeated key: only the first is replaced", "[SYSTEM]\nA=1\na=2\n", "SYSTEM", "A", "3",
       "[SYSTEM]\nA=3\na=2\n"},
      {"section of blank lines only: key right after the first header", "[S]\n\n\n[T]\n[S]\n\n",
       "S", "K", "v", "[S]\nK=v\n\n\n[T]\n[S]\n\n"},
      {"insertion after a last line without terminator", "[S]\r\nA=1", "S", "B", "2",
       "[S]\r\nA=1\r\nB=2\r\n"},
      {"new section after a last line without terminator takes the first ending", "x\ny", "S", "K",
       "v", "x\ny\n\n[S]\nK=v\n"},
      {"lone carriage return stays inside the line", "[S]\nA=1\rB=2\n", "S", "A", "5",
       "[S]\nA=5\n"},
      {"unicode case folding of the key", "[S]\nSTRASSE=1\n", "s",
       "stra\xC3\x9F"
       "e",
       "1",
       "[S]\nSTRASSE=1\nstra\xC3\x9F"
       "e=1\n"},
      {"unicode case folding of the section", "[\xC3\x84RA]\nk=1\n", "\xC3\xA4ra", "k", "2",
       "[\xC3\x84RA]\nk=2\n"},
      {"unicode white space around the value",
       "[S]\nk=\xE2\x80\x83"
       "1\xC2\xA0\n",
       "S", "k", "1",
       "[S]\nk=\xE2\x80\x83"
       "1\xC2\xA0\n"},
  };
  for (const SetCase& c : cases) {
    // Cases are independent; each one's name labels its failure.
    EXPECT_EQ(Set(c.input, c.section, c.key, c.value), c.want) << c.name;
  }
}

TEST(Get, ValueIsTrimmedWithoutInlineComments) {
  // The value is trimmed, but an inline comment stays part of it: "1 ; on". Key and section names
  // match without regard to case.
  EXPECT_EQ(Get("[SYSTEM]\nSOUND=1 ; on\n", "SYSTEM", "SOUND"), "1 ; on");
  EXPECT_EQ(Get("[SYSTEM]\n  sound \t=\t 1 \r\n", "system", "SOUND"), "1");
  // A key above every header belongs to no section, so it is not found.
  EXPECT_EQ(Get("A=1\n[SYSTEM]\n", "SYSTEM", "A"), std::nullopt);
  // A header followed by a comment is no header, so A is in no section.
  EXPECT_EQ(Get("[SYSTEM] ; main\nA=1\n", "SYSTEM", "A"), std::nullopt);
  // Comment lines and a line without '=' are not keys.
  EXPECT_EQ(Get("[SYSTEM]\n;A=1\n#A=2\nA\n", "SYSTEM", "A"), std::nullopt);
  // With a repeated section, the first occurrence's key is returned.
  EXPECT_EQ(Get("[SYSTEM]\nA=1\n[X]\n[system]\nA=2\n", "SYSTEM", "A"), "1");
}

TEST(Lines, HeadersAndKeyLines) {
  // A byte order mark and blanks around the brackets are ignored; "[]" names the empty section,
  // and an unclosed "[" is no header.
  EXPECT_EQ(sectionName("\xEF\xBB\xBF [SYSTEM] "), "SYSTEM");
  EXPECT_EQ(sectionName("[]"), "");
  EXPECT_EQ(sectionName("["), std::nullopt);
  EXPECT_EQ(sectionName("[SYSTEM] ; main"), std::nullopt);
  // Key and value are trimmed, and the value keeps any later '='. equals is the offset of the
  // first '=' in the raw text: space 0, k 1, e 2, y 3, space 4, tab 5, '=' 6.
  const auto kv = keyValue(" key \t= a=b ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "key");
  EXPECT_EQ(kv->value, "a=b");
  EXPECT_EQ(kv->equals, 6u);
  // A comment line, a line starting with '[' and a line without '=' are not key lines.
  EXPECT_FALSE(keyValue("  ; k=v"));
  EXPECT_FALSE(keyValue("[k=v"));
  EXPECT_FALSE(keyValue("novalue"));
}

}  // namespace
}  // namespace talmora::gameconfig
