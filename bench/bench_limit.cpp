// The download limit against nginx on loopback: how close the measured rate comes to the
// limit, and what the limit costs when none is set.
//   limited:  2 MiB/s and 20 MiB/s, each for 10 s (after 1 s to settle) of
//             - a 2,000-file update (apply, 32 workers) and
//             - an 8-segment package download (downloadBase);
//             the rate is the progress reported over the window; within 10% passes.
//   no limit: the whole 2,000-file update and the whole package without a RateLimit and with
//             one set to 0, interleaved; the ratio should be 1.
// Usage: bench_limit [--rounds N] [--dir FOLDER]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/context.h"
#include "patcher/hashing.h"
#include "patcher/http_client.h"
#include "patcher/internal/apply.h"
#include "patcher/internal/base_download.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/internal/plan.h"
#include "patcher/paths.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace talmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int manyFiles = 2000;
constexpr size_t fileSize = 160 * 1024;  // 312 MiB in all: more than 11 s at 20 MiB/s
constexpr int64_t packageSize = int64_t{384} << 20;
constexpr auto settle = std::chrono::seconds(1);
constexpr auto window = std::chrono::seconds(10);
constexpr int64_t MiB = 1 << 20;

std::string sha256Hex(const std::string& path) {
  patcher::Updater u;
  return *patcher::hashFile(u, path);
}

// Random bytes, so that nothing along the way can compress them.
void writeRandom(const fs::path& path, int64_t size, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(MiB / 8);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min<int64_t>(size - done, MiB);
    for (auto& word : block) word = rng();
    out.write(reinterpret_cast<const char*>(block.data()), n);
    done += n;
  }
}

struct Site {
  std::vector<manifest::File> files;
  manifest::Base base;
};

Site makeSite(const fs::path& site) {
  std::mt19937_64 rng(7);
  Site out;
  for (int i = 0; i < manyFiles; ++i) {
    const fs::path incoming = site / "files" / "incoming";
    writeRandom(incoming, fileSize, rng);
    manifest::File f{.Path = fmt::format("data/{:02}/file{:04}.bin", i % 50, i),
                     .Size = static_cast<int64_t>(fileSize),
                     .SHA256 = sha256Hex(incoming.string())};
    fs::rename(incoming, site / "files" / f.SHA256);
    out.files.push_back(f);
  }
  writeRandom(site / "base" / "base-1.zip", packageSize, rng);
  out.base = {1, 1, "base/base-1.zip", packageSize, sha256Hex(site / "base" / "base-1.zip")};
  return out;
}

patcher::Updater updater(const std::string& url, const fs::path& game,
                         std::shared_ptr<patcher::RateLimit> limit) {
  fs::remove_all(game);
  fs::create_directories(game);
  patcher::Updater u;
  u.BaseURL = url;
  u.GameDir = game.string();
  u.HTTP = patcher::NewHTTPClient();
  u.Limit = std::move(limit);
  fs::create_directories(patcher::tmpDir(u));  // a run makes it before any download
  return u;
}

// One job of the engine with a progress function; ends early when the context ends.
using Job = std::function<void(const patcher::Updater&, const core::Context&,
                               const patcher::ProgressFunc&)>;

Job filesJob(const Site& site) {
  return [&site](const patcher::Updater& u, const core::Context& ctx,
                 const patcher::ProgressFunc& progress) {
    patcher::Plan plan;
    plan.Downloads = site.files;
    for (const auto& f : site.files) plan.Bytes += f.Size;
    patcher::hashCache cache;
    patcher::Result result;
    (void)patcher::apply(u, ctx, plan, cache, progress, result);
  };
}

Job packageJob(const Site& site) {
  return [&site](const patcher::Updater& u, const core::Context& ctx,
                 const patcher::ProgressFunc& progress) {
    auto done = patcher::downloadBase(u, ctx, site.base, progress);
    if (!done && !ctx.Err()) fmt::print(stderr, "package download: {}\n", done.error().Message());
  };
}

// Bytes per second over `window`, counted from `settle` after the start.
double measuredRate(const std::string& url, const fs::path& game, const Job& job, int64_t limit) {
  auto u = updater(url, game, std::make_shared<patcher::RateLimit>(limit));
  std::atomic<int64_t> bytes{0};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread running(
      [&, ctx = ctx] { job(u, ctx, [&](const patcher::Progress& p) { bytes = p.BytesDone; }); });
  std::this_thread::sleep_for(settle);
  const int64_t from = bytes;
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const int64_t to = bytes;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cancel();
  running.join();
  return static_cast<double>(to - from) / seconds;
}

void limited(const std::string& url, const fs::path& runs, const Site& site) {
  fmt::print("Rate over {} s with a limit (within 10% passes)\n", window.count());
  for (const auto& [name, job] : {std::pair{"2,000-file update", filesJob(site)},
                                  std::pair{"8-segment package", packageJob(site)}}) {
    for (int64_t limit : {2 * MiB, 20 * MiB}) {
      const double rate = measuredRate(url, runs / "limited", job, limit);
      const double off = (rate - static_cast<double>(limit)) / static_cast<double>(limit);
      fmt::print("  {:<20} limit {:>2} MiB/s  measured {:6.2f} MiB/s  ({:+5.1f}%) {}\n", name,
                 limit / MiB, rate / MiB, off * 100, std::abs(off) <= 0.10 ? "ok" : "OFF");
    }
  }
}

void unlimited(const std::string& url, const fs::path& runs, const Site& site, int rounds) {
  for (const auto& [name, job] : {std::pair{"2,000-file update", filesJob(site)},
                                  std::pair{"8-segment package", packageJob(site)}}) {
    const fs::path game = runs / "unlimited";
    auto whole = [&](std::shared_ptr<patcher::RateLimit> limit) {
      return Contender{
          .name = limit ? "a RateLimit set to 0" : "no RateLimit",
          .run = [&, limit] { job(updater(url, game, limit), core::Context::Background(), {}); },
          .before = [&] { fs::remove_all(game); },
      };
    };
    Interleave(fmt::format("Without a limit: the whole {}", name), rounds,
               {whole(nullptr), whole(std::make_shared<patcher::RateLimit>(0))});
  }
}

}  // namespace
}  // namespace talmora::bench

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int rounds = 3;
  fs::path root;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--dir") root = argv[i + 1];
  }
  talmora::testing::TempDir temp;
  if (root.empty()) root = temp.Path();
  const fs::path site = root / "site", runs = root / "runs";
  fs::create_directories(site / "files");
  const auto content = talmora::bench::makeSite(site);
  talmora::testing::NginxServer nginx(site.string());
  talmora::bench::limited(nginx.URL(), runs, content);
  talmora::bench::unlimited(nginx.URL(), runs, content, rounds);
  fs::remove_all(runs);
  return 0;
}
