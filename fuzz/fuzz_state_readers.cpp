// Feeds arbitrary bytes to the readers of what the engine left in .talmora: the hash cache,
// state.json and the base package's resume record. A damaged file must read as "nothing
// remembered", never as wrong values; whatever the cache reader accepts must survive a
// save and a load unchanged; a time state.json accepts must print and parse back to itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/atomic_file.h"
#include "patcher/internal/base_download.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/internal/state.h"
#include "patcher/paths.h"
#include "scratch.h"

using namespace talmora;
using namespace talmora::patcher;
namespace fs = std::filesystem;

namespace {

// One game folder for the whole run, removed at exit.
struct folder {
  fs::path root;
  folder() {
    std::string pattern = (fuzzing::ScratchRoot() / "talmora-fuzz-XXXXXX").string();
    root = mkdtemp(pattern.data());
    fs::create_directories(root / ".talmora" / "tmp");
  }
  ~folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Updater& updater() {
  static folder dir;
  static Updater u{.GameDir = dir.root.string()};
  return u;
}

void write(const std::string& path, std::string_view bytes) {
  if (!core::WriteFileAtomic(path, bytes)) std::abort();
}

void checkCache(const Updater& u, std::string_view bytes) {
  write(cachePath(u), bytes);
  hashCache loaded = loadCache(u);
  const cacheEntries entries = loaded.snapshot();
  pathSet keep;
  for (const auto& [path, entry] : entries) {
    keep.insert(path);
    if (loaded.get(path, entry.Size, entry.MTime) != entry.SHA256) std::abort();
  }
  if (!saveCache(u, loaded, keep)) std::abort();
  const cacheEntries again = loadCache(u).snapshot();
  if (again.size() != entries.size()) std::abort();
  for (const auto& [path, entry] : entries) {
    auto it = again.find(path);
    if (it == again.end() || it->second.Size != entry.Size || it->second.MTime != entry.MTime ||
        it->second.SHA256 != entry.SHA256) {
      std::abort();
    }
  }
}

void checkState(const Updater& u, std::string_view bytes) {
  write(statePath(u), bytes);
  if (u.InstalledBuild() < 0) std::abort();  // a build number is never negative

  if (auto t = parseTime(bytes)) {
    using namespace std::chrono;
    // Nanosecond times cover 1678 to 2261, all four-digit years: each prints and parses back.
    if (parseTime(formatTime(*t)) != t) std::abort();
  }
}

void checkResumeRecord(const Updater& u, FuzzedDataProvider& in) {
  manifest::Base info{.Build = 1,
                      .Key = "base/base-1.zip",
                      .Size = in.ConsumeIntegralInRange<int64_t>(1, int64_t{1} << 40),
                      .SHA256 = std::string(64, 'a')};
  const int count =
      segmentCount(Updater{.BaseSegments = in.ConsumeIntegralInRange(0, 40)}, info.Size);
  write(baseProgressPath(u), in.ConsumeRemainingBytesAsString());
  auto file = platform::PositionalFile::Open(baseZipPath(u));
  if (!file) std::abort();
  tracker trk("package-download", 0, info.Size, nullptr);
  baseDL dl(u, info, *file, trk, count);
  dl.loadProgress();
  int64_t total = 0;
  const int64_t segLen = (info.Size + count - 1) / count;
  for (int i = 0; i < count; ++i) {
    const auto [first, end] = segBounds(info.Size, segLen, i);
    // With more segments than whole shares a last segment can be empty (first past end).
    if (dl.doneOf(i) < 0 || dl.doneOf(i) > std::max<int64_t>(0, end - first)) std::abort();
    total += dl.doneOf(i);
  }
  if (total != dl.doneTotal() || total > info.Size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Updater& u = updater();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkCache(u, bytes);
  checkState(u, bytes);
  FuzzedDataProvider in(data, size);
  checkResumeRecord(u, in);
  return 0;
}
