// The loopback HTTP server that gives the web view its page. Start and the destructor run
// on the main thread; requests are served on the server's own threads.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace talmora::launcher {

class PageServer {
 public:
  ~PageServer();  // stops serving and waits for the server's thread
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:PORT"
  [[nodiscard]] const std::string& Origin() const { return origin; }
  // The page's address: the origin and "/index.html".
  [[nodiscard]] std::string PageAddress() const { return origin + "/index.html"; }

 private:
  friend core::Expected<std::unique_ptr<PageServer>> serveUI();
  struct Impl;
  PageServer() = default;
  std::unique_ptr<Impl> impl;
  std::string origin;
};

// Listens on 127.0.0.1 with a port the system chooses and serves the embedded page files
// on a background thread. A listener that cannot be opened is the error.
[[nodiscard]] core::Expected<std::unique_ptr<PageServer>> serveUI();

}  // namespace talmora::launcher
