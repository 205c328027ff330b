// Checking a game folder against its manifest, against the tools a person would reach for:
//   warm: plan over an unchanged folder with a filled hash cache, against a bare
//         single-threaded stat loop over the same paths (the floor) and `rsync -an`;
//   cold: plan with an empty hash cache, against sha256sum and a 4-way openssl pipeline.
// "Cold" drops only the hash cache: the files stay in the page cache, so these figures
// compare hashing and file handling, not the disk. Contenders run interleaved (A B A B).
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher/internal/hash_cache.h"
#include "patcher/internal/plan.h"

namespace {

namespace fs = std::filesystem;
using namespace talmora;
using Clock = std::chrono::steady_clock;

std::string digestOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Writes `count` files of distinct content under `root`, `perFolder` to a folder.
manifest::Manifest makeTree(const fs::path& root, int count, int perFolder,
                            const std::function<size_t(int)>& sizeOf) {
  manifest::Manifest m{.Format = 1, .Build = 1};
  m.Files.reserve(count);
  std::string content;
  for (int i = 0; i < count; ++i) {
    const std::string path = fmt::format("data/d{:04}/file{:06}.bin", i / perFolder, i);
    content.assign(sizeOf(i), '\0');
    for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 7 + i) & 0xff);
    const std::string header = fmt::format("file {}\n", i);
    content.replace(0, std::min(header.size(), content.size()), header, 0, content.size());
    fs::create_directories((root / path).parent_path());
    std::FILE* f = std::fopen((root / path).c_str(), "wb");
    if (!f || std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
    std::fclose(f);
    m.Files.push_back({path, static_cast<int64_t>(content.size()), digestOf(content)});
  }
  return m;
}

double secondsOf(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", command);
    std::exit(1);
  }
}

struct Contender {
  std::string name;
  std::function<void()> run;
  std::vector<double> times;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs every contender once per round, in order; the first is ours.
void race(const std::string& title, std::vector<Contender>& all, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (Contender& c : all) c.times.push_back(secondsOf(c.run));
  }
  fmt::print("\n{} ({} rounds, interleaved)\n", title, rounds);
  for (const Contender& c : all) {
    fmt::print("  {:<34} median {:8.3f} s  min {:8.3f} s\n", c.name, median(c.times),
               *std::min_element(c.times.begin(), c.times.end()));
  }
}

// Each peer's time over ours, per round: above 1 means we are faster.
void printRatios(const std::vector<Contender>& all) {
  const Contender& ours = all.front();
  const size_t rounds = ours.times.size();
  for (size_t i = 1; i < all.size(); ++i) {
    std::vector<double> ratios;
    for (size_t r = 0; r < rounds; ++r) ratios.push_back(all[i].times[r] / ours.times[r]);
    fmt::print("  {} / ours: median {:.2f}x  min {:.2f}x  max {:.2f}x\n", all[i].name,
               median(ratios), *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()));
  }
}

// What the update session does with a report: keep the latest snapshot.
patcher::ProgressFunc snapshotKeeper() {
  auto latest = std::make_shared<patcher::Progress>();
  return [latest](const patcher::Progress& p) { *latest = p; };
}

patcher::Plan planOf(const patcher::Updater& u, const manifest::Manifest& m,
                     patcher::hashCache& cache) {
  auto result = patcher::plan(u, core::Context::Background(), m, cache, snapshotKeeper());
  if (!result || !result->Downloads.empty()) {
    fmt::print(stderr, "plan failed or found differences\n");
    std::exit(1);
  }
  return std::move(*result);
}

void statFloor(const std::string& root, const manifest::Manifest& m) {
  int64_t total = 0;
  struct stat st {};
  for (const manifest::File& f : m.Files) {
    const std::string path = root + "/" + f.Path;
    if (::stat(path.c_str(), &st) == 0) total += st.st_size;
  }
  if (total == 0) std::abort();
}

void warmSmallFiles(const fs::path& tree, const fs::path& copy, const manifest::Manifest& m) {
  const patcher::Updater u{.GameDir = tree.string()};
  patcher::hashCache cache;
  planOf(u, m, cache);  // fills the cache
  std::vector<Contender> all = {
      {"plan, warm cache", [&] { planOf(u, m, cache); }},
      {"stat loop, 1 thread (floor)", [&] { statFloor(tree.string(), m); }},
      {"rsync -an (identical trees)",
       [&] {
         shell(fmt::format("rsync -an '{}/' '{}/' >/dev/null", tree.string(), copy.string()));
       }},
  };
  race(fmt::format("warm check, {} small files", m.Files.size()), all, 7);
  printRatios(all);
  const double floorRatio = median(all[0].times) / median(all[1].times);
  fmt::print("  ours / floor: {:.2f}x of the floor's time (medians)\n", floorRatio);

  patcher::pathSet keep;
  for (const auto& f : m.Files) keep.insert(f.Path);
  std::vector<Contender> io = {
      {"saveCache", [&] { (void)patcher::saveCache(u, cache, keep); }},
      {"loadCache", [&] { (void)patcher::loadCache(u); }},
  };
  race(fmt::format("hash cache file of {} entries (no peer)", m.Files.size()), io, 5);
  fs::remove_all(tree / ".talmora");
}

void cold(const std::string& title, const fs::path& tree, const manifest::Manifest& m, int rounds) {
  const patcher::Updater u{.GameDir = tree.string()};
  const std::string files = fmt::format("cd '{}' && find . -type f -print0 | ", tree.string());
  std::vector<Contender> all = {
      {"plan, empty hash cache",
       [&] {
         patcher::hashCache cache;
         planOf(u, m, cache);
       }},
      {"sha256sum", [&] { shell(files + "xargs -0 sha256sum >/dev/null"); }},
      {"xargs -P4 openssl dgst -sha256",
       [&] { shell(files + "xargs -0 -P4 openssl dgst -sha256 >/dev/null"); }},
  };
  all[0].run();  // page cache and code warm for everyone
  race(title, all, rounds);
  printRatios(all);
}

}  // namespace

// Runs all parts, or those named on the command line: warm, cold-small, cold-large.
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&only](std::string_view part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  if (std::system("command -v rsync >/dev/null && command -v openssl >/dev/null") != 0) {
    fmt::print(stderr, "needs rsync and openssl: bash scripts/install-deps.sh --bench\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "talmora-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() { fs::remove_all(root); }
  } cleanup{root};

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fmt::print("preparing data sets in {}\n", root.string());
  if (wanted("warm") || wanted("cold-small")) {
    const auto small = makeTree(root / "small", 100'000, 1000,
                                [](int i) { return size_t{512} + (size_t(i) * 37) % 3584; });
    if (wanted("warm")) {
      const fs::path copy = root / "small-copy";
      shell(fmt::format("cp -a '{}' '{}'", (root / "small").string(), copy.string()));
      warmSmallFiles(root / "small", copy, small);
      fs::remove_all(copy);
    }
    if (wanted("cold-small")) {
      cold(fmt::format("cold check, {} small files", small.Files.size()), root / "small", small, 5);
    }
    fs::remove_all(root / "small");
  }
  if (!wanted("cold-large")) return 0;
  const auto large = makeTree(root / "large", 2000, 100, [](int) { return size_t{512} << 10; });
  cold(fmt::format("cold check, {} files of 512 KiB (1 GiB)", large.Files.size()), root / "large",
       large, 5);
  return 0;
}
