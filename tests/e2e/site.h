// A publisher's site folder for end-to-end tests: signed documents, files by content hash
// and base packages, laid out as the update server serves them.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace talmora {

using Tree = std::map<std::string, std::string>;

// The same n and seed give the same bytes on every run; each byte is the low eight bits of one
// mt19937 output.
inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A publisher's site folder: signed documents, files by content hash, base packages.
class Site {
 public:
  // key is held by reference, so it must outlive the Site; the fixtures here declare it before
  // their Site member. The files and base folders exist before any publish.
  Site(const testing::TempDir& dir, const testing::TestKey& key)
      : root_(dir.Path() / "site"), key_(key) {
    std::filesystem::create_directories(root_ / "files");
    std::filesystem::create_directories(root_ / "base");
  }
  [[nodiscard]] std::string Root() const { return root_.string(); }

  // Stores each file under files/ named by its SHA-256 hex, so paths with equal content share one
  // object. It then writes manifest.json with path, size and hash in Tree order (sorted by path),
  // followed by the deletes, and signs it.
  void PublishManifest(int build, const Tree& files, const std::vector<std::string>& deletes) {
    std::string json = fmt::format(R"({{"format":1,"build":{},"created":"2026-12-01T10:00:00Z","files":[)", build);
    // first puts commas only between entries.
    bool first = true;
    for (const auto& [path, data] : files) {
      const std::string sha = testing::Sha256Hex(data);
      write("files/" + sha, data);
      json += fmt::format(R"({}{{"path":"{}","size":{},"sha256":"{}"}})", first ? "" : ",", path,
                          data.size(), sha);
      first = false;
    }
    json += R"(],"delete":[)";
    for (size_t i = 0; i < deletes.size(); ++i) json += fmt::format(R"({}"{}")", i ? "," : "", deletes[i]);
    json += "]}";
    signAndWrite("manifest.json", json);
  }

  // Packs the Tree into base/base-N.zip and reads the zip back, so base.json records the size and
  // hash of the bytes actually on disk. The files go only into the zip, not under files/.
  void PublishBase(int build, const Tree& files) {
    std::vector<testing::ZipItem> items;
    for (const auto& [path, data] : files) items.push_back({path, data});
    const std::string key = fmt::format("base/base-{}.zip", build);
    testing::WriteZip((root_ / key).string(), items);
    const std::string zip = read(key);
    signAndWrite("base.json", fmt::format(R"({{"format":1,"build":{},"key":"{}","size":{},"sha256":"{}"}})",
                                          build, key, zip.size(), testing::Sha256Hex(zip)));
  }

 private:
  // The signature covers exactly the bytes written, so any later edit of the document no longer
  // matches it.
  void signAndWrite(const std::string& name, const std::string& doc) {
    write(name, doc);
    write(name + ".sig", key_.Sign(doc));
  }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / rel, std::ios::binary) << data;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path root_;
  const testing::TestKey& key_;
};

}  // namespace talmora
