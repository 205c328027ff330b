// What a child started by the launcher holds: a game, a browser or the relaunched launcher
// is started while the relay listens and a download is open, and must hold nothing but
// its standard streams, so the relay's ports close with the relay and no child keeps a
// download.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "app/relay_host.h"
#include "patcher/internal/download.h"
#include "patcher/http_client.h"
#include "patcher/paths.h"
#include "platform/process.h"
#include "support/descriptors.h"
#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace talmora::app {
namespace {

using namespace std::chrono_literals;

TEST(StartedChild, HoldsOnlyItsStandardStreamsWhileTheRelayListensAndADownloadRuns) {
  nettest::EchoServer echo;
  const std::string listen = nettest::FreeAddr("127.77.7.9");
  auto host = NewRelayHost(core::Logger(), {{listen, echo.Addr()}});
  ASSERT_TRUE(host->Ensure());
  nettest::Client player(listen);  // a live relayed connection as well
  player.Send("x");
  ASSERT_EQ(player.Read(1), "x");

  testing::TempDir dir;
  testing::HttpTestServer server;
  patcher::Updater u;
  u.GameDir = dir.Path().string();
  u.BaseURL = server.URL();
  u.HTTP = patcher::NewHTTPClient();
  u.Timing.stallTimeout = 1h;
  const std::string content(6 << 20, 'g');
  const manifest::File f{.Path = "data/big.pak",
                         .Size = static_cast<int64_t>(content.size()),
                         .SHA256 = server.PutFile(content)};
  server.Queue("files/" + f.SHA256, testing::Answer::Stall(1 << 20, 1h), -1);
  const std::string tmp = (std::filesystem::path(patcher::tmpDir(u)) / f.SHA256).string();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread transfer([&, ctx = ctx] { (void)patcher::download(u, ctx, f, {}); });
  while (testing::DescriptorsOn(tmp).empty()) std::this_thread::sleep_for(1ms);

  auto child = platform::Spawn({.Program = "/bin/sleep", .Args = {"30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(testing::SettledChildDescriptors(*child), (std::vector<int>{0, 1, 2}));
  ::kill(*child, SIGKILL);
  (void)platform::WaitChild(*child);
  cancel();
}

}  // namespace
}  // namespace talmora::app
