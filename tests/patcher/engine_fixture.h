// An update server with a signing key and a game folder, for tests of whole engine steps.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "support/zip_builder.h"
#include "updater_fixture.h"

namespace talmora::patcher {

using Tree = std::map<std::string, std::string>;

// Adds to the updater fixture a signing key whose public half the updater trusts, helpers that
// publish signed manifests and base packages, and a copy of every log line at Debug level that
// tests can read while the engine runs.
class EngineFixture : public UpdaterFixture {
 public:
  EngineFixture() : UpdaterFixture("game") {
    u.PubKey = key.Public();
    u.Log = core::Logger::ToSink(
        [this](std::string_view line) {
          // The sink and Log() meet on log under mu, so a read never sees a line half appended.
          std::lock_guard lock(mu);
          log += line;
        },
        core::Level::Debug);
  }

  // Signs and serves manifest.json listing `files` (served by content) and `deletes`.
  void PublishManifest(int64_t build, const Tree& files,
                       const std::vector<std::string>& deletes = {}) {
    std::vector<std::string> entries;
    for (const auto& [path, data] : files) {
      // PutFile serves the content and returns its hash, which becomes the entry's sha256.
      entries.push_back(fmt::format(R"({{"path":"{}","size":{},"sha256":"{}"}})", path, data.size(),
                                    server.PutFile(data)));
    }
    std::vector<std::string> quoted;
    // Paths are quoted without escaping, so delete paths must not hold quotes or backslashes.
    for (const auto& d : deletes) quoted.push_back("\"" + d + "\"");
    server.PublishManifest(
        key,
        fmt::format(
            R"({{"format":1,"build":{},"created":"2026-12-01T10:00:00Z","files":[{}],"delete":[{}]}})",
            build, fmt::join(entries, ","), fmt::join(quoted, ",")));
  }

  // Serves the zip of `files` at base/base-<build>.zip with its signed base.json; `digest`
  // replaces the package's real SHA-256 when given.
  std::string PublishBase(int64_t build, const Tree& files, std::string digest = "") {
    std::vector<testing::ZipItem> items;
    for (const auto& [path, data] : files) items.push_back({path, data});
    // The zip is built in the fixture folder as package.zip and read back, so each call replaces
    // the previous package file.
    const std::string zipPath = dir / "package.zip";
    testing::WriteZip(zipPath, items);
    return PublishBaseBytes(build, dir.Read("package.zip"), std::move(digest));
  }
  std::string PublishBaseBytes(int64_t build, const std::string& bytes, std::string digest = "") {
    const std::string zipKey = fmt::format("base/base-{}.zip", build);
    server.Put(zipKey, bytes);
    // An empty digest means the real hash; a wrong one lets a test serve a package that fails its
    // check.
    if (digest.empty()) digest = testing::Sha256Hex(bytes);
    const std::string doc =
        fmt::format(R"({{"format":1,"build":{},"key":"{}","size":{},"sha256":"{}"}})", build,
                    zipKey, bytes.size(), digest);
    // base.json and its signature are overwritten on every call, so the last published base is the
    // one served.
    server.Put("base.json", doc);
    server.Put("base.json.sig", key.Sign(doc));
    return zipKey;
  }

  [[nodiscard]] std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }
  [[nodiscard]] int Count(std::string_view text) {
    const std::string all = Log();
    int n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  testing::TestKey key;

 private:
  std::mutex mu;  // guards log
  std::string log;
};

}  // namespace talmora::patcher
