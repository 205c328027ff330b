// The launcher window: the page in a web view, the script bridge to the App, and the close
// button that only hides the window while games or relay connections are alive. runWindow
// runs on the main thread; Quit and IsVisible may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "core/context.h"
#include "core/error.h"
#include "launcher/window_webview.h"

namespace talmora::launcher {

inline constexpr int windowWidth = 900;
inline constexpr int windowHeight = 560;
inline constexpr std::string_view windowTitle = "Talmora Online";

class Window {
 public:
  // Set by start-up before runWindow: true while games or relay connections are alive.
  std::function<bool()> keepAlive;
  // Set by start-up before runWindow: the hidden-window waiter, started at most once.
  std::function<void()> onHidden;

  // Closes the window for good, even a hidden one; runWindow then returns. Any thread, any
  // number of times; a Quit during creation is never lost.
  void Quit();
  // True unless the window was hidden.
  [[nodiscard]] bool IsVisible() const { return !hidden.load(); }
  // Whether Quit has been called.
  [[nodiscard]] bool Quitting() const { return quitting.load(); }

  // The close hook's decision for a close request: true keeps the window, hidden, and
  // starts onHidden on a thread of its own the first time.
  [[nodiscard]] bool keepOnClose();

 private:
  friend core::Status runWindow(const core::Context&, Window&, app::App&, bool);

  // Guards wv.
  std::mutex wvMu;
  WebView* wv = nullptr;
  std::atomic<bool> hidden{false};    // set once, never cleared
  std::atomic<bool> quitting{false};  // set once, never cleared
  std::once_flag once;
};

// Serves the page, shows it and binds the bridge; returns when the window has been closed
// for good, or at once with an error when it cannot be shown.
[[nodiscard]] core::Status runWindow(const core::Context& mainCtx, Window& window, app::App& app,
                                     bool debug);

// Where the web view keeps its data: the user's cache folder, then "TalmoraLauncher" and
// "WebView2"; empty when there is no cache folder.
[[nodiscard]] std::string webviewDataPath();

}  // namespace talmora::launcher
