#include "launcher/window.h"

#include <filesystem>
#include <thread>

#include "core/build_settings.h"
#include "launcher/bridge.h"
#include "launcher/page_server.h"
#include "platform/filesystem.h"
#include "platform/open_url.h"

namespace talmora::launcher {
namespace {

// The player sees the fixed text; the cause stays in the chain for the log.
core::Error webViewMissing(core::Error cause) {
  return core::Error::Wrap(
      fmt::format(
          "The WebKitGTK web view is required to show the launcher but could not be started.\n\n"
          "Install it from {} and start the launcher again.",
          build::WebViewHelpURL),
      {std::move(cause)});
}

}  // namespace

void Window::Quit() {
  // quitting is set before wvMu is taken and runWindow looks at it after storing wv under
  // wvMu, so a Quit that races with creation is seen by one side or the other.
  quitting.store(true);
  std::lock_guard lock(wvMu);
  if (wv) wv->Destroy();
}

bool Window::keepOnClose() {
  if (quitting.load() || !keepAlive || !keepAlive()) return false;
  if (wv) wv->Hide();
  hidden.store(true);
  std::call_once(once, [this] {
    if (onHidden) std::thread(onHidden).detach();
  });
  return true;
}

std::string webviewDataPath() {
  const std::string cache = platform::UserCacheDir();
  if (cache.empty()) return {};
  return (std::filesystem::path(cache) / "TalmoraLauncher" / "WebView2").string();
}

core::Status runWindow(const core::Context& mainCtx, Window& window, app::App& app, bool debug) {
  auto server = serveUI();
  if (!server) return core::Fail(server.error());
  // The page server is the last thing to go on every way out: `server` outlives `view`.

  auto view = WebView::Create({.Debug = debug,
                               .DataDir = webviewDataPath(),
                               .Title = std::string(windowTitle),
                               .Width = windowWidth,
                               .Height = windowHeight,
                               .Origin = (*server)->Origin(),
                               .OpenExternal = [](const std::string& url) {
                                 (void)platform::OpenURL(url);
                               }});
  if (!view) return core::Fail(webViewMissing(view.error()));
  {
    std::lock_guard lock(window.wvMu);
    window.wv = view->get();
  }
  auto forget = [&window] {
    std::lock_guard lock(window.wvMu);
    window.wv = nullptr;
  };
  if (window.quitting.load()) {
    forget();
    return {};
  }

  WebView& wv = **view;
  wv.SetTitle(std::string(windowTitle));
  wv.SetFixedSize(windowWidth, windowHeight);
  bindBridge(wv, app, mainCtx);
  wv.OnCloseRequest([&window] { return window.keepOnClose(); });
  wv.Navigate((*server)->PageAddress());
  wv.Run();
  forget();
  return {};
}

}  // namespace talmora::launcher
