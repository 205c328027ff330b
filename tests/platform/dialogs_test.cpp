#include "platform/dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace talmora::platform {
namespace {

using namespace std::string_literals;

// Sends standard error to a file and hides the display, so boxes fall back to text.
class DialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    std::fflush(stderr);
    savedErr_ = dup(2);
    const int fd = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  void TearDown() override {
    std::fflush(stderr);
    dup2(savedErr_, 2);
    close(savedErr_);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  void hideDisplay() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  std::string written() {
    std::fflush(stderr);
    return dir_.Read("stderr");
  }
  testing::TempDir dir_;
  int savedErr_ = -1;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(DialogsTest, WithoutDisplayTitleAndTextGoToStandardError) {
  hideDisplay();
  ShowInfo("Talmora Online", "Talmora launcher is already running.");
  ShowError("Talmora Online", "window failed");
  EXPECT_EQ(written(),
            "Talmora Online: Talmora launcher is already running.\n"
            "Talmora Online: window failed\n");
}

TEST_F(DialogsTest, TextWithNulShowsNothing) {
  hideDisplay();
  messageBox("Talmora\0Online"s, "text", mbIconInformation);
  messageBox("Talmora Online", "te\0xt"s, mbIconError);
  ShowInfo("Talmora Online", "\0"s);
  EXPECT_EQ(written(), "");
}

TEST_F(DialogsTest, TextWithNulReturnsAtOnceEvenWithADisplay) {
  // With a display (the test script provides one) a box would wait for the player; the NUL
  // rule must return before anything is shown.
  messageBox("Talmora Online", "a\0b"s, mbIconInformation);
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace talmora::platform
