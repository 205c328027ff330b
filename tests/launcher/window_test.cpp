// The window and its script bridge in the real browser engine on the test's X display.
// Each case runs in a process of its own (GTK is initialised once per process).
#include "launcher/window.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/bridge.h"
#include "launcher/window_webview.h"
#include "support/temp_dir.h"
#include "support/x_display.h"

namespace talmora::launcher {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A loopback site of HTML pages for the view, on a port of its own.
class PageSite {
 public:
  PageSite() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);  // stop() needs the loop
  }
  ~PageSite() {
    server_.stop();
    thread_.join();
  }
  void Page(const std::string& path, const std::string& html) {
    server_.Get(path, [html, this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(html, "text/html; charset=utf-8");
    });
  }
  [[nodiscard]] std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int Requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// An App over a temp game folder with real neighbours and nothing running.
struct TestApp {
  talmora::testing::TempDir dir;
  app::App app;
  TestApp() {
    app.GameDir = dir.Path().string();
    app.Games = std::make_shared<game::Tracker>();
    app.Status = std::make_shared<status::Poller>();
    app.Links = app::DefaultLinks();
  }
};

bool waitViewable(const std::string& want) {
  return talmora::testing::WaitWindowState(std::string(windowTitle), want);
}

// A player thread that gives up quits the window, so the test fails instead of hanging in
// runWindow.
#define ASSERT_VIEWABLE(window, want)            \
  do {                                           \
    if (!waitViewable(want)) {                   \
      (window).Quit();                           \
      FAIL() << "window state never " << (want); \
    }                                            \
  } while (0)

void xWindow(const std::vector<std::string>& args) { (void)talmora::testing::XWindow(args); }

// Runs the view's loop until the page calls report(text); gives the text.
std::string runUntilReport(WebView& view, const std::string& url) {
  std::string reported;
  view.Bind("report", [&](std::string_view args) -> BoundReply {
    reported = json::parse(args)[0].get<std::string>();
    view.Destroy();
    return "null";
  });
  // Ends a run whose page never reports, so a broken bridge fails instead of hanging.
  std::atomic<bool> done{false};
  std::jthread guardThread([&](std::stop_token stop) {
    for (int i = 0; i < 600 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
    if (!stop.stop_requested()) view.Destroy();
  });
  view.Navigate(url);
  view.Run();
  guardThread.request_stop();
  return reported;
}

WebViewOptions options(const PageSite& site) {
  return {.Title = std::string(windowTitle),
          .Width = windowWidth,
          .Height = windowHeight,
          .Origin = site.Origin()};
}

const char* callsScript = R"(<!doctype html><script>
(async () => {
  const out = {};
  const attempt = async (name, call) => {
    try { out[name] = { ok: await call() }; }
    catch (e) { out[name] = { rejected: e instanceof Error ? e.message : String(e) }; }
  };
  await attempt('noArgs', () => saveSettings());
  await attempt('twoArgs', () => openLink('website', 'discord'));
  await attempt('stateWithArg', () => getState(1));
  await attempt('notAnObject', () => saveSettings(5));
  await attempt('badField', () => saveSettings({ sound: 'yes' }));
  await attempt('notAString', () => openLink(7));
  await attempt('unknownLink', () => openLink('Website'));
  await attempt('save', () => saveSettings({ RESOLUTION: '800x600', Sound: false,
                                              freshlook: false, extra: [1] }));
  await attempt('pauseWithArg', () => pauseUpdate(1));
  await attempt('pauseNothing', () => pauseUpdate());
  await attempt('limitNoArgs', () => setDownloadLimit());
  await attempt('limitText', () => setDownloadLimit('2M'));
  await attempt('limitFraction', () => setDownloadLimit(1.5));
  await attempt('limit', () => setDownloadLimit(2097152));
  await attempt('boom', () => boom());
  await attempt('afterBoom', () => getUpdateState());
  report(JSON.stringify(out));
})();
</script>)";

TEST(Bridge, ArgumentsAreCheckedAndAThrowingActionKeepsTheWindowAnswering) {
  PageSite site;
  site.Page("/index.html", callsScript);
  TestApp t;
  std::string log;
  t.app.Log = core::Logger::ToSink([&](std::string_view line) { log += line; }, core::Level::Info);
  auto view = WebView::Create(options(site));
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  t.app.Limit = std::make_shared<patcher::RateLimit>();
  bindBridge(**view, t.app, ctx);
  (*view)->Bind("boom", [&](std::string_view) -> BoundReply {
    return app::ToJSON(guard(t.app, []() -> app::Result { throw std::runtime_error("boom"); }));
  });

  const json out = json::parse(runUntilReport(**view, site.Origin() + "/index.html"));
  EXPECT_EQ(out["noArgs"], json({{"rejected", "function arguments mismatch"}}));
  EXPECT_EQ(out["twoArgs"], json({{"rejected", "function arguments mismatch"}}));
  EXPECT_EQ(out["stateWithArg"], json({{"rejected", "function arguments mismatch"}}));
  EXPECT_EQ(out["notAnObject"],
            json({{"rejected", "json: cannot unmarshal number into value of type Settings"}}));
  EXPECT_EQ(
      out["badField"],
      json({{"rejected", "json: cannot unmarshal string into field Settings.sound of type bool"}}));
  EXPECT_EQ(out["notAString"],
            json({{"rejected", "json: cannot unmarshal number into value of type string"}}));
  EXPECT_EQ(out["unknownLink"],
            json({{"ok", {{"ok", false}, {"error", "unknown link \"Website\""}}}}));
  // Keys match without regard to case and unknown keys are ignored.
  EXPECT_EQ(out["save"], json({{"ok", {{"ok", true}}}}));
  const std::string ini = t.dir.Read("config.ini");
  EXPECT_NE(ini.find("800"), std::string::npos) << ini;
  EXPECT_EQ(out["pauseWithArg"], json({{"rejected", "function arguments mismatch"}}));
  EXPECT_EQ(out["pauseNothing"],
            json({{"ok", {{"ok", false}, {"error", "updates are not available"}}}}));
  EXPECT_EQ(out["limitNoArgs"], json({{"rejected", "function arguments mismatch"}}));
  EXPECT_EQ(out["limitText"],
            json({{"rejected", "json: cannot unmarshal string into value of type int64"}}));
  EXPECT_EQ(out["limitFraction"],
            json({{"rejected", "json: cannot unmarshal number into value of type int64"}}));
  EXPECT_EQ(out["limit"], json({{"ok", {{"ok", true}}}}));
  EXPECT_EQ(t.app.Limit->Get(), 2097152);
  EXPECT_EQ(t.dir.Read(".talmora/preferences.json"), R"({"downloadLimit":2097152})");
  EXPECT_EQ(out["boom"], json({{"ok", {{"ok", false}, {"error", "internal error: boom"}}}}));
  EXPECT_EQ(out["afterBoom"]["ok"]["phase"], "idle");
  EXPECT_NE(log.find("level=ERROR msg=\"bridge panic\" panic=boom"), std::string::npos) << log;
}

TEST(Bridge, OnlyThePagesOwnOriginReachesNativeFunctions) {
  PageSite page, foreign;
  const std::string probe =
      "<!doctype html><script>window.webkit.messageHandlers.talmora.postMessage("
      "{name: 'probe', args: JSON.stringify([location.origin + location.pathname])});"
      "</script>";
  foreign.Page("/frame.html", probe);
  foreign.Page("/away.html", probe + "<script>report('navigated away');</script>");
  page.Page("/frame.html", probe);
  page.Page("/index.html", R"(<!doctype html><body><script>
    const foreign = ')" + foreign.Origin() +
                               R"(';
    const frame = (src) => { const f = document.createElement('iframe'); f.src = src;
                             document.body.appendChild(f); };
    frame(foreign + '/frame.html');
    window.open(foreign + '/frame.html');
    frame('/frame.html');
  </script></body>)");
  std::vector<std::string> probes;
  auto view = WebView::Create(options(page));
  ASSERT_TRUE(view.has_value());
  std::jthread leaver;  // declared after the view, so it is joined before the view goes
  (*view)->Bind("probe", [&](std::string_view args) -> BoundReply {
    probes.push_back(json::parse(args)[0].get<std::string>());
    if (probes.size() == 1) {
      // The page's own frame got through, so the foreign ones had their chance too. Now
      // try to leave, then give the view time to load what it must not: nothing signals
      // "did not load", so this one wait is a fixed time.
      (*view)->Navigate(foreign.Origin() + "/away.html");
      leaver = std::jthread([&](std::stop_token stop) {
        for (int i = 0; i < 30 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(50ms);
        if (!stop.stop_requested()) (*view)->Destroy();
      });
    }
    return "null";
  });
  const std::string reported = runUntilReport(**view, page.Origin() + "/index.html");
  EXPECT_EQ(reported, "");
  EXPECT_EQ(probes, std::vector<std::string>{page.Origin() + "/frame.html"});
  EXPECT_EQ(foreign.Requests(), 0);
}

// What a close request does: runWindow with the real page server, closed through the X
// display the way a window manager closes it.
class CloseHook : public ::testing::Test {
 protected:
  TestApp t;
  Window window;
  core::Context ctx = core::Context::Background();

  // The window's whole error chain when it could not be shown: the player's text alone
  // says nothing about why.
  [[nodiscard]] std::string shown() {
    const core::Status status = runWindow(ctx, window, t.app, false);
    if (status) return "shown";
    std::string text = status.error().Message();
    for (const core::Error& cause : status.error().Causes()) text += " | " + cause.Message();
    return text;
  }
};

TEST_F(CloseHook, HidesWhileKeptAliveStartsTheWaiterOnceAndQuitStillCloses) {
  std::atomic<int> waiters{0};
  window.keepAlive = [] { return true; };
  window.onHidden = [&] { ++waiters; };
  std::jthread player([&] {
    ASSERT_VIEWABLE(window, "1");
    xWindow({"close", std::string(windowTitle)});
    ASSERT_VIEWABLE(window, "0");
    xWindow({"close", std::string(windowTitle)});
    while (waiters.load() == 0) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(window.IsVisible());
    window.Quit();  // closes a hidden window although keepAlive still holds
    window.Quit();
  });
  ASSERT_EQ(shown(), "shown");
  player.join();
  EXPECT_EQ(waiters.load(), 1);
}

TEST_F(CloseHook, ClosesAtOnceWhenNothingKeepsTheLauncher) {
  window.keepAlive = [] { return false; };
  std::jthread player([&] {
    ASSERT_VIEWABLE(window, "1");
    xWindow({"close", std::string(windowTitle)});
  });
  ASSERT_EQ(shown(), "shown");
  EXPECT_TRUE(window.IsVisible());
}

TEST_F(CloseHook, QuitBeforeTheWindowExistsEndsRunWindowWithoutShowingIt) {
  window.Quit();
  ASSERT_EQ(shown(), "shown");
}

TEST(WebviewDataPath, UnderTheUsersCacheFolder) {
  setenv("XDG_CACHE_HOME", "/tmp/cache-home", 1);
  EXPECT_EQ(webviewDataPath(), "/tmp/cache-home/TalmoraLauncher/WebView2");
  setenv("XDG_CACHE_HOME", "relative", 1);
  setenv("HOME", "/home/p", 1);
  EXPECT_EQ(webviewDataPath(), "/home/p/.cache/TalmoraLauncher/WebView2");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  EXPECT_EQ(webviewDataPath(), "");
}

}  // namespace
}  // namespace talmora::launcher
