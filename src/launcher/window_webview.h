// The web-view window shell: one top-level window filled by a browser view. Everything
// runs on the thread that created it (the main thread), except Destroy, which any thread
// may call. GTK and WebKit stay inside window_webview_gtk.cpp.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::launcher {

struct WebViewOptions {
  bool Debug = false;    // developer tools and the default context menu
  std::string DataDir;   // web data and cache; empty leaves the choice to the engine
  std::string Title;
  int Width = 0;
  int Height = 0;
  // "http://127.0.0.1:PORT": the only origin the view may show, and the only one whose
  // calls reach a bound function. Everything else is refused.
  std::string Origin;
  // Gets the address of a refused http(s) link or new window, to open in the browser.
  std::function<void(const std::string& url)> OpenExternal;
};

// A bound function's answer: the JSON text that resolves the page's promise, or the text
// that rejects it.
using BoundReply = std::expected<std::string, std::string>;
// Runs on the main thread with the JSON text of the call's argument array.
using BoundFunction = std::function<BoundReply(std::string_view argsJSON)>;

class WebView {
 public:
  // Settles what the browser engine reads from the environment when it starts. Call first
  // thing in main, before any thread exists.
  static void PrepareProcess();
  // A shown window, or an error when no display or browser engine can be started.
  [[nodiscard]] static core::Expected<std::unique_ptr<WebView>> Create(
      const WebViewOptions& options);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void SetTitle(const std::string& title);
  // The window keeps exactly this size: no resizing frame, no maximize.
  void SetFixedSize(int width, int height);
  // Every page loaded afterwards has a global function `name` that returns a promise. Calls
  // run one at a time in arrival order; the reply reaches the page on a later loop turn.
  void Bind(const std::string& name, BoundFunction function);
  // Asked on every close request (window manager, Alt+F4); true keeps the window open.
  void OnCloseRequest(std::function<bool()> keepOpen);
  // Hides the window; it keeps running with its page.
  void Hide();
  void Navigate(const std::string& url);
  // Runs the message loop until the window is destroyed.
  void Run();
  // Destroys the window, which ends Run. Safe from any thread, any number of times; it
  // does not pass through OnCloseRequest.
  void Destroy();

 private:
  struct Impl;
  explicit WebView(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl;
};

}  // namespace talmora::launcher
