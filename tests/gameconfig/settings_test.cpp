/*
 * Tests how Settings are read from and written to the SYSTEM section, and the server and window
 * enforcement. ReadSettings falls back to defaults for values it does not take: among these cases
 * only SOUND=0 turns sound off, only an Avatar of 1 clears FreshLook, and width and height must
 * form a supported pair. ApplySettings changes existing keys where they stand, adds missing ones
 * in a fixed order, and fails on an unsupported pair.
 */
#include "gameconfig/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmora::gameconfig {
namespace {

std::string inSystem(const std::string& lines) { return "[SYSTEM]\r\n" + lines; }

TEST(ReadSettings, SoundAndLookValues) {
  struct Case {
    std::string file;
    bool sound;
    bool freshLook;
  };
  const std::vector<Case> cases = {
      {inSystem("SOUND=1\r\n"), true, true},
      {inSystem("SOUND=0\r\n"), false, true},
      {inSystem("SOUND=\r\n"), true, true},
      {inSystem("SOUND=2\r\n"), true, true},
      {inSystem("SOUND=01\r\n"), true, true},
      {inSystem("SOUND=yes\r\n"), true, true},
      {inSystem(""), true, true},
      {inSystem("Avatar=1\r\n"), true, false},
      {inSystem("Avatar=2\r\n"), true, true},
      {inSystem("Avatar=0\r\n"), true, true},
      {inSystem("Avatar=\r\n"), true, true},
      {inSystem("avatar = 1 \r\n"), true, false},
      {"SOUND=0\r\nAvatar=1\r\n", true, true},  // above every header: no section
  };
  for (const Case& c : cases) {
    const Settings s = ReadSettings(c.file);
    EXPECT_EQ(s.Sound, c.sound) << c.file;
    EXPECT_EQ(s.FreshLook, c.freshLook) << c.file;
  }
}

TEST(ReadSettings, OnlySupportedPairsAreTaken) {
  struct Case {
    std::string file;
    int width;
    int height;
  };
  // Width and height go through getInt, so a sign or leading zeros are accepted; a bad or missing
  // half gives 1024x768.
  const std::vector<Case> cases = {
      {inSystem("SCREENWIDTH=800\r\nSCREENHEIGHT=600\r\n"), 800, 600},
      {inSystem("SCREENWIDTH=800\r\nSCREENHEIGHT=768\r\n"), 1024, 768},
      {inSystem("SCREENWIDTH=+800\r\nSCREENHEIGHT=0600\r\n"), 800, 600},
      {inSystem("SCREENWIDTH=800px\r\nSCREENHEIGHT=600\r\n"), 1024, 768},
      {inSystem("SCREENWIDTH=800\r\n"), 1024, 768},
      // 2^32 + 800 must not wrap onto a supported width.
      {inSystem("SCREENWIDTH=4294968096\r\nSCREENHEIGHT=600\r\n"), 1024, 768},
      {inSystem("SCREENWIDTH=99999999999999999999\r\nSCREENHEIGHT=600\r\n"), 1024, 768},
      {"", 1024, 768},
  };
  for (const Case& c : cases) {
    const Settings s = ReadSettings(c.file);
    EXPECT_EQ(s.Width, c.width) << c.file;
    EXPECT_EQ(s.Height, c.height) << c.file;
  }
}

// getInt accepts an optional sign followed by decimal digits. Anything else, an empty value, a
// value overflowing 64 bits or a missing key gives 0. The minimum is accepted because its
// magnitude is one more than the maximum.
TEST(GetInt, SignedDecimalsOnly) {
  struct Case {
    std::string value;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0042", 42},
      {"", 0},
      {"+", 0},
      {"+-4", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getInt("[S]\nk=" + c.value + "\n", "S", "k"), c.want) << c.value;
  }
  EXPECT_EQ(getInt("[S]\n", "S", "k"), 0);
}

// Defaults written into an empty file give six CRLF lines in a fixed order and read back equal.
TEST(ApplySettings, FreshFileHoldsSixCrlfLines) {
  const auto out = ApplySettings("", DefaultSettings);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "[SYSTEM]\r\nSCREENWIDTH=1024\r\nSCREENHEIGHT=768\r\nISWINDOWS=0\r\nSOUND=1\r\n"
            "Avatar=2\r\n");
  EXPECT_EQ(ReadSettings(*out), DefaultSettings);
}

// "soUND = 1" keeps its spelling and the blank before '=', and the missing keys follow the
// section's last non-blank line, using the file's "\n" endings.
TEST(ApplySettings, ExistingKeysChangeInPlaceAndMissingOnesFollowInOrder) {
  const std::string file = "; game\n[SYSTEM]\nsoUND = 1\nscreenwidth=1024\n\n[SERVER]\nIP=x\n";
  const Settings classic{800, 600, false, false};
  const auto out = ApplySettings(file, classic);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "; game\n[SYSTEM]\nsoUND =0\nscreenwidth=800\nSCREENHEIGHT=600\nISWINDOWS=0\n"
            "Avatar=1\n\n[SERVER]\nIP=x\n");
  EXPECT_EQ(ReadSettings(*out), classic);
}

TEST(ApplySettings, UnsupportedResolutionFails) {
  // 800x768 mixes halves of the two supported pairs and is still rejected.
  const auto out = ApplySettings("[SYSTEM]\n", Settings{800, 768, true, true});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "unsupported resolution 800x768");
}

// In an empty file the server section comes first, then SYSTEM after a blank line.
TEST(Enforce, EmptyFileGetsServerThenWindowMode) {
  EXPECT_EQ(EnforceWindowed(EnforceServer("")),
            "[SERVER]\r\nIP=127.77.7.1\r\nPORT=5999\r\n\r\n[SYSTEM]\r\nISWINDOWS=0\r\n");
}

TEST(Enforce, AlreadyEnforcedFileIsUnchanged) {
  // Names differ in case, values carry blanks and there is no final line feed, yet the file is
  // already enforced and stays byte-identical.
  const std::string file = "[server]\nip = 127.77.7.1\nport=5999 \n[System]\nIsWindows=0";
  EXPECT_EQ(EnforceWindowed(EnforceServer(file)), file);
}

TEST(Resolutions, SupportedPairsInOrder) {
  ASSERT_EQ(Resolutions.size(), 2u);
  EXPECT_EQ(Resolutions[0].Width, 800);
  EXPECT_EQ(Resolutions[1].Height, 768);
  // Only an exact supported pair is valid; sharing one dimension is not enough.
  EXPECT_TRUE(ValidResolution(1024, 768));
  EXPECT_FALSE(ValidResolution(1024, 600));
  EXPECT_FALSE(ValidResolution(0, 0));
}

}  // namespace
}  // namespace talmora::gameconfig
