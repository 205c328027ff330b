// The base package path against the tools people would otherwise use: the segmented
// download against curl and aria2c from nginx on loopback, the digest check against
// openssl, and extraction against bsdtar and unzip.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_util.h"
#include "core/context.h"
#include "patcher/internal/base_download.h"
#include "patcher/base_extract.h"
#include "patcher/paths.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace talmora::bench {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, std::mt19937& gen) {
  std::string out(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = gen();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Before every timed run: what earlier runs (and the data set) left dirty is written out
// first, so no contender pays for another's writeback.
void settle() { Shell("sync"); }

void downloads(const testing::TempDir& dir) {
  std::mt19937 gen(1);
  const int64_t size = int64_t{1} << 30;
  fs::create_directories(dir.Path() / "site/base");
  {
    std::ofstream out(dir / "site/base/base-1.zip", std::ios::binary);
    for (int i = 0; i < 64; ++i) out << randomBytes(16 << 20, gen);
  }
  const std::string sha = "0000000000000000000000000000000000000000000000000000000000000000";
  testing::NginxServer server((dir.Path() / "site").string());
  patcher::Updater u;
  u.BaseURL = server.URL();
  u.GameDir = dir / "game";
  const manifest::Base base{1, 1, "base/base-1.zip", size, sha};
  const std::string url = server.URL() + "/base/base-1.zip";
  const std::string out = dir / "peer.zip";
  Interleave(
      "1 GiB base package from nginx on loopback", 5,
      {{"downloadBase, 8 segments",
        [&] {
          auto ok = patcher::downloadBase(u, core::Context::Background(), base, {});
          if (!ok) {
            fmt::print(stderr, "downloadBase: {}\n", ok.error().Message());
            std::exit(1);
          }
        },
        [&] {
          fs::remove_all(dir / "game");
          fs::create_directories(patcher::tmpDir(u));
          settle();
        }},
       {"curl -o FILE", [&] { Shell("curl -s -o " + out + " " + url); },
        [&] {
          fs::remove(out);
          settle();
        }},
       {"aria2c -x8 -s8",
        [&] {
          Shell(
              "aria2c -q -x8 -s8 --allow-overwrite=true --auto-file-renaming=false "
              "--file-allocation=none -d " +
              dir.Path().string() + " -o peer.zip " + url);
        },
        [&] {
          fs::remove(out);
          settle();
        }}});
  Interleave(
      "SHA-256 of the 1 GiB package", 5,
      {{"verifyBase",
        [&] {
          (void)patcher::verifyBase(u, core::Context::Background(), base);  // digest differs
        }},
       {"openssl dgst -sha256", [&] { Shell("openssl dgst -sha256 " + out + " >/dev/null"); }}});
}

void extraction(const testing::TempDir& dir) {
  std::mt19937 gen(2);
  std::vector<testing::ZipItem> items;
  // 2,000 entries, 1 GiB in all; half of them compressible text, half random.
  for (int i = 0; i < 2000; ++i) {
    const size_t size = (size_t{1} << 30) / 2000;
    testing::ZipItem item;
    item.name = fmt::format("data/{:02}/file{:04}.pak", i % 50, i);
    if (i % 2 == 0) {
      item.data = std::string(size, 'a');
      for (size_t k = 0; k < size; k += 64) item.data[k] = static_cast<char>('a' + gen() % 26);
      item.compress = true;
    } else {
      item.data = randomBytes(size, gen);
    }
    items.push_back(std::move(item));
  }
  const std::string zip = dir / "package.zip";
  testing::WriteZip(zip, items);
  items.clear();
  // Quarter lists for four bsdtar processes.
  for (int q = 0; q < 4; ++q) {
    std::ofstream list(dir / fmt::format("quarter{}.txt", q));
    for (int i = q; i < 2000; i += 4) list << fmt::format("data/{:02}/file{:04}.pak\n", i % 50, i);
  }
  patcher::Updater u;
  u.GameDir = dir / "ours";
  const std::string peer = dir / "peer";
  auto clean = [&] {
    fs::remove_all(u.GameDir);
    fs::remove_all(peer);
    fs::create_directories(u.GameDir);
    fs::create_directories(peer);
    settle();
  };
  Interleave("1 GiB, 2,000-entry zip, extracted", 5,
             {{"extractBase (4 workers)",
               [&] {
                 auto ok = patcher::extractBase(u, core::Context::Background(), zip, {});
                 if (!ok) {
                   fmt::print(stderr, "extractBase: {}\n", ok.error().Message());
                   std::exit(1);
                 }
               },
               clean},
              {"bsdtar -xf", [&] { Shell("bsdtar -xf " + zip + " -C " + peer); }, clean},
              {"unzip -q", [&] { Shell("unzip -q -o " + zip + " -d " + peer); }, clean},
              {"4 x bsdtar, a quarter each",
               [&] {
                 Shell(fmt::format(
                     "for q in 0 1 2 3; do bsdtar -xf {} -C {} -T {}/quarter$q.txt & done; wait",
                     zip, peer, dir.Path().string()));
               },
               clean}});
}

}  // namespace
}  // namespace talmora::bench

// Runs the part named on the command line (download, extract), or both, each in a process
// of its own. `download-then-extract` runs both in this one process: extraction then takes
// about three times as long, nearly all of it copying into the page cache.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty()) {
    const std::string self = argv[0];
    return std::system((self + " download").c_str()) != 0 ||
           std::system((self + " extract").c_str()) != 0;
  }
  talmora::testing::TempDir dir;
  if (only == "download" || only == "download-then-extract") talmora::bench::downloads(dir);
  if (only == "extract" || only == "download-then-extract") talmora::bench::extraction(dir);
  return 0;
}
