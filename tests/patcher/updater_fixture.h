// What the engine and transfer fixtures share: a temp folder, an update server on loopback
// and an Updater pointed at both, with its own HTTP client and a 1 ms back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "manifest/manifest.h"
#include "patcher/http_client.h"
#include "patcher/updater.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace talmora::patcher {

class UpdaterFixture {
 public:
  // The game folder is `gameSubdir` inside the temp folder (the temp folder itself when empty).
  explicit UpdaterFixture(const std::string& gameSubdir = "") {
    u.GameDir = (gameSubdir.empty() ? dir.Path() : dir.Path() / gameSubdir).string();
    u.BaseURL = server.URL();
    // Its own client: the process-wide one would keep connections open to servers of tests
    // that have ended, and each server waits those out before it stops.
    u.HTTP = NewHTTPClient();
    u.Backoff = std::chrono::milliseconds(1);
  }

  // Serves `bytes` by hash and returns the manifest entry that names it at `path`.
  manifest::File Publish(const std::string& path, std::string bytes) {
    const auto size = static_cast<int64_t>(bytes.size());
    return {.Path = path, .Size = size, .SHA256 = server.PutFile(std::move(bytes))};
  }

  testing::TempDir dir;
  testing::HttpTestServer server;  // outlives the Updater's client and its connections
  Updater u;
};

}  // namespace talmora::patcher
