// The real launcher, built with the game server on 127.0.0.1 and a test key, on the test's
// X display: it installs the game from a loopback update site, shows the page, starts the
// game on a real click on Play, relays the game's connection to a loopback echo server
// standing in for the game server, hides on close while the game runs, and quits once the
// game has exited and the relay has been idle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/site.h"
#include "launcher/launcher_process.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace talmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using launcher::testing::LauncherProcess;
using launcher::testing::ReadFile;
using launcher::testing::WaitForContent;

// The key whose public half the end-to-end launcher is built with.
constexpr std::array<unsigned char, 32> launcherKeySeed = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Echoes every line on 127.0.0.1 ports 5999 and 13333, as the game server's stand-in.
class EchoServer {
 public:
  EchoServer() {
    for (int port : {5999, 13333}) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
      }
      listeners_.push_back(fd);
      threads_.emplace_back([fd] {
        while (true) {
          const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          std::thread([c] {
            char buf[4096];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) (void)!write(c, buf, static_cast<size_t>(n));
            close(c);
          }).detach();
        }
      });
    }
  }
  ~EchoServer() {
    for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int fd : listeners_) close(fd);
  }

 private:
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

void xWindow(const std::vector<std::string>& args) { (void)testing::XWindow(args); }

bool waitWindow(const std::string& want) { return testing::WaitWindowState("Talmora Online", want); }

class LauncherE2E : public ::testing::Test {
 protected:
  LauncherE2E() : key(launcherKeySeed), site(dir, key) {
    fs::create_directories(game());
    fs::create_directories(runtime());
    chmod(runtime().c_str(), 0700);
  }
  [[nodiscard]] std::string game() const { return dir / "game"; }
  [[nodiscard]] std::string runtime() const { return dir / "runtime"; }
  [[nodiscard]] std::string log() const { return game() + "/Log/talmora-launcher.log"; }

  std::unique_ptr<LauncherProcess> start(const std::string& cdn) {
    const char* display = std::getenv("DISPLAY");
    return std::make_unique<LauncherProcess>(
        std::vector<std::string>{"-game-dir", game(), "-cdn", cdn}, runtime(), dir / "stderr",
        std::vector<std::string>{"DISPLAY=" + std::string(display ? display : ""),
                                 "XDG_CACHE_HOME=" + (dir / "cache"),
                                 "XDG_DATA_HOME=" + (dir / "data"),
                                 "XDG_CONFIG_HOME=" + (dir / "config")},
        TALMORA_E2E_LAUNCHER);
  }

  testing::TempDir dir;
  testing::TestKey key;
  Site site;
};

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LauncherE2E, InstallPlayThroughTheRelayHideAndQuitWhenTheGameHasEnded) {
  site.PublishManifest(1, {{"Talmora.exe", fileBytes(TALMORA_E2E_GAME)},
                           {"data/world.dat", randomBytes(100000, 7)}},
                       {});
  testing::NginxServer server(site.Root());
  EchoServer gameServer;
  auto launcher = start(server.URL() + "/");

  ASSERT_TRUE(WaitForContent(log(), "msg=\"update finished\"", 60000ms)) << ReadFile(log());
  struct stat st {};
  ASSERT_EQ(stat((game() + "/Talmora.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the game must be installed executable";
  ASSERT_TRUE(waitWindow("1"));

  // The player's click on Play, once the page has allowed it.
  const std::string result = game() + "/game-result.txt";
  for (int i = 0; i < 15 && !fs::exists(result); ++i) {
    xWindow({"click", "Talmora Online", std::to_string(TALMORA_PLAY_X),
             std::to_string(TALMORA_PLAY_Y)});
    WaitForContent(result, "\n", 2000ms);
  }
  ASSERT_TRUE(WaitForContent(result, "\n", 10000ms)) << ReadFile(log());
  EXPECT_EQ(ReadFile(result), "127.77.7.1 hello from the game\n");
  const std::string ini = ReadFile(game() + "/config.ini");
  EXPECT_NE(ini.find("IP=127.77.7.1"), std::string::npos) << ini;

  // Closing while the game runs only hides the window.
  xWindow({"close", "Talmora Online"});
  ASSERT_TRUE(waitWindow("0"));
  EXPECT_TRUE(WaitForContent(
      log(), "msg=\"window hidden; waiting for games and relay connections to finish\"", 10000ms));
  EXPECT_FALSE(launcher->Wait(0ms).has_value());

  std::ofstream(game() + "/game-exit").put('\n');
  EXPECT_EQ(launcher->Wait(60000ms), 0) << ReadFile(log()) << ReadFile(dir / "stderr");
  const std::string text = ReadFile(log());
  EXPECT_NE(text.find("msg=\"all games exited and relay idle, quitting\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("level=INFO msg=\"launcher stopped\"\n")) << text;
}

TEST_F(LauncherE2E, ClosingWithNothingRunningEndsTheProcess) {
  auto launcher = start("http://127.0.0.1:1/");
  ASSERT_TRUE(WaitForContent(log(), "msg=\"update did not complete\"", 30000ms));
  ASSERT_TRUE(waitWindow("1"));
  xWindow({"close", "Talmora Online"});
  EXPECT_EQ(launcher->Wait(30000ms), 0);
  EXPECT_TRUE(ReadFile(log()).ends_with("level=INFO msg=\"launcher stopped\"\n"));
}

}  // namespace
}  // namespace talmora
