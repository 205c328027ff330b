// talmora-page-server: the launcher's page server alone, for the page tests. Serves the
// embedded page on 127.0.0.1 at a port the system picks, prints that port as the first line
// of standard output, and runs until standard input closes (or a signal ends it).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "web/handler.h"

int main() {
  httplib::Server server;
  talmora::web::Handler(server);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "talmora-page-server: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << port << std::endl;

  // The test that started us holds our standard input; it closes when that test ends.
  while (std::getchar() != EOF) {
  }
  server.stop();
  serving.join();
  return 0;
}
