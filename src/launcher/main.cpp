// The launcher's process entry. Background threads (an update in progress, relay
// connections, game watchers) are not waited for: the process ends without unwinding
// them.
#include <cstdio>
#include <cstdlib>

#include "launcher/startup.h"
#include "launcher/window_webview.h"

int main(int argc, char** argv) {
  talmora::launcher::WebView::PrepareProcess();
  const int status = talmora::launcher::runLauncher(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}
