#include "launcher/page_server.h"

#include <httplib.h>

#include <chrono>
#include <thread>

#include "web/handler.h"

namespace talmora::launcher {

struct PageServer::Impl {
  httplib::Server server;
  std::thread serving;
};

PageServer::~PageServer() {
  if (!impl) return;
  impl->server.stop();
  if (impl->serving.joinable()) impl->serving.join();
}

core::Expected<std::unique_ptr<PageServer>> serveUI() {
  std::unique_ptr<PageServer> out(new PageServer());
  out->impl = std::make_unique<PageServer::Impl>();
  httplib::Server& server = out->impl->server;
  web::Handler(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::Fail(core::Error::New("listen tcp 127.0.0.1:0: cannot open a listener"));
  out->origin = "http://127.0.0.1:" + std::to_string(port);
  // What listening returns later is of no interest: a page already loaded keeps working
  // through the bridge.
  out->impl->serving = std::thread([&server] { (void)server.listen_after_bind(); });
  // stop() does nothing until the accept loop runs: a server closed right after it was
  // started would otherwise be waited for forever.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out;
}

}  // namespace talmora::launcher
