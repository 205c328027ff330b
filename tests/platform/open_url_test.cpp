#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/temp_dir.h"

namespace talmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(OpenURL, PrefixTestIsExactAndCaseSensitive) {
  struct Case {
    std::string address;
    bool web;
  };
  const Case cases[] = {
      {"https://talmora.example/news", true},
      {"http://talmora.example", true},
      {"http://", true},
      {"HTTP://talmora.example", false},
      {"Https://talmora.example", false},
      {"mailto:support@talmora.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://talmora.example", false},
      {"https:/talmora.example", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWebURL(c.address), c.web) << c.address;
    if (!c.web) {
      auto opened = OpenURL(c.address);
      ASSERT_FALSE(opened.has_value()) << c.address;
      // Every rejected address fails with this fixed message.
      EXPECT_EQ(opened.error().Message(), "refusing to open non-web URL");
    }
  }
}

// Puts a fake xdg-open first on PATH that records its arguments, one per line.
class OpenURLHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("PATH")) savedPath_ = v;
  }
  void TearDown() override {
    if (savedPath_) setenv("PATH", savedPath_->c_str(), 1);
  }
  void installFakeHelper() {
    // The script writes the arguments to a temporary file and renames it, so the args file appears
    // whole and recorded() never reads it half-written.
    const std::string script =
        dir_.Write("bin/xdg-open",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                   "/bin/mv \"$0.args.tmp\" \"$0.args\"\n");
    chmod(script.c_str(), 0755);
    setenv("PATH", (dir_.Path() / "bin").c_str(), 1);
  }
  std::string recorded() {
    const auto path = dir_.Path() / "bin/xdg-open.args";
    // The helper may still be running after OpenURL returns, so the file is polled for up to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return dir_.Read("bin/xdg-open.args");
  }
  testing::TempDir dir_;
  std::optional<std::string> savedPath_;
};

TEST_F(OpenURLHelperTest, AddressIsOneArgumentAndNeverAShellCommand) {
  installFakeHelper();
  const std::string address = "https://talmora.example/a b?x=1&y=$(touch pwned);`id`";
  ASSERT_TRUE(OpenURL(address).has_value());
  // One recorded line equal to the address shows that its spaces, $() and backticks were neither
  // split nor expanded.
  EXPECT_EQ(recorded(), address + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "pwned"));
}

TEST_F(OpenURLHelperTest, PlainHttpIsAccepted) {
  installFakeHelper();
  ASSERT_TRUE(OpenURL("http://127.0.0.1:8080/").has_value());
  EXPECT_EQ(recorded(), "http://127.0.0.1:8080/\n");
}

TEST_F(OpenURLHelperTest, NoHelperMeansTheBrowserCannotBeOpened) {
  // PATH names a folder that is never created, so no xdg-open can be found.
  setenv("PATH", (dir_.Path() / "empty").c_str(), 1);
  auto opened = OpenURL("https://talmora.example");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "cannot open the browser");
}

}  // namespace
}  // namespace talmora::platform
