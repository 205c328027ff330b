// talmora-page-server: the launcher's page server alone, for the page tests. Serves the
// embedded page on 127.0.0.1 at a port the system picks, prints that port as the first line
// of standard output, and runs until standard input closes (or a signal ends it).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "support/httplib_listen.h"
#include "web/handler.h"

int main() {
  httplib::Server server;
  talmora::web::Handler(server);
  std::thread serving;
  const int port = talmora::testing::ListenOnLoopback(server, serving, "talmora-page-server");
  std::cout << port << std::endl;

  // The test that started us holds our standard input; it closes when that test ends.
  while (std::getchar() != EOF) {
  }
  server.stop();
  serving.join();
  return 0;
}
