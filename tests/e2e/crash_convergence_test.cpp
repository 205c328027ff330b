// The headless updater killed with SIGKILL at exact points of its file-system work (the Nth
// open, write, rename, removal or folder creation, counted by the kill_point library that
// is preloaded into it), during a first install from the base package and during an update
// with changed, added, deleted and shared-content files and a new launcher; now and then
// killed again while it recovers. After every kill state.json may name the target build
// only when the folder is exactly that build, and one more run brings the folder to the
// target byte for byte with no temporary file left.
//
// TALMORA_CRASH_POINTS sets the kill points per update (default 7; the long form of
// scripts/reliability.sh asks for 30). The figures go to standard output as a
// "reliability:" line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/site.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace talmora {
namespace {

namespace fs = std::filesystem;

constexpr int killedStatus = 128 + 9;  // SIGKILL, as ChildProcess reports it

struct killPoint {
  std::string kind;
  long n = 0;
};

int pointsPerUpdate() {
  const char* text = std::getenv("TALMORA_CRASH_POINTS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 7;
}

Tree readTree(const fs::path& root, bool withState) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (!withState && rel.starts_with(".talmora")) continue;
    if (e.is_directory()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return tree;
}

std::string names(const Tree& tree) {
  std::string out;
  for (const auto& [name, data] : tree) out += name + " ";
  return out;
}

class CrashConvergence : public ::testing::Test {
 protected:
  struct update {
    std::string label;
    Tree from;  // installed before the run (empty: a first install)
    Tree to;
    int build = 0;
    std::string url;
  };

  std::vector<std::string> args(const std::string& url, const fs::path& game,
                                const std::string& env) const {
    std::vector<std::string> out = {"/usr/bin/env", "LD_PRELOAD=" TALMORA_KILL_POINT_LIB,
                                    // The sanitizer runtime wants to be first; the kill
                                    // library only forwards calls, so the order is harmless.
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    if (!env.empty()) out.push_back(env);
    for (const char* arg : {TALMORA_UPDATE_BIN, "-game-dir"}) out.emplace_back(arg);
    out.push_back(game.string());
    out.insert(out.end(), {"-cdn", url + "/", "-pubkey", publicKeyHex()});
    return out;
  }
  std::string publicKeyHex() const {
    std::string hex;
    for (unsigned char c : key.Public()) hex += fmt::format("{:02x}", c);
    return hex;
  }
  int run(const std::string& url, const fs::path& game, const std::string& env,
          std::string& output) {
    testing::ChildProcess child(args(url, game, env), (dir.Path() / "run.txt").string());
    const int status = child.Wait();
    output = child.Output();
    return status;
  }

  // The events of an unkilled run of `u` from its starting folder, by kind.
  std::map<std::string, long> countEvents(const update& u) {
    const fs::path game = prepare(u, "count");
    const fs::path counts = dir.Path() / "counts.txt";
    std::string out;
    EXPECT_EQ(run(u.url, game, "TALMORA_KILL_COUNTS=" + counts.string(), out), 0) << out;
    std::map<std::string, long> events;
    std::ifstream in(counts);
    std::string kind;
    long n = 0;
    while (in >> kind >> n) events[kind] = n;
    return events;
  }

  // Kill points spread over every kind of event and, within a kind, over the whole run.
  static std::vector<killPoint> choose(const std::map<std::string, long>& events, int budget) {
    static const char* order[] = {"write", "rename", "create", "remove", "open", "mkdir"};
    std::map<std::string, int> share;
    for (int i = 0, k = 0; i < budget; ++k) {
      const std::string kind = order[k % std::size(order)];
      if (events.contains(kind) && events.at(kind) > 0) share[kind]++, ++i;
      if (k > 100 * budget) break;
    }
    std::vector<killPoint> points;
    for (const auto& [kind, m] : share) {
      const long total = events.at(kind);
      long last = 0;
      for (int j = 0; j < m; ++j) {
        // The last point of a kind is its last event: the final rename is the state write.
        const long n =
            j + 1 == m ? total : std::max<long>(1, (j + 1) * total / m - total / (2 * m));
        if (n == last) continue;
        points.push_back({kind, n});
        last = n;
      }
    }
    return points;
  }

  fs::path prepare(const update& u, const std::string& name) {
    const fs::path game = dir.Path() / "games" / name;
    fs::remove_all(game);
    fs::create_directories(game);
    if (!u.from.empty()) fs::copy(template_, game, fs::copy_options::recursive);
    return game;
  }

  static std::optional<long> stateBuild(const fs::path& game) {
    std::ifstream in(game / ".talmora" / "state.json");
    if (!in) return std::nullopt;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const auto at = text.find("\"build\":");
    if (at == std::string::npos) return std::nullopt;
    return std::atol(text.c_str() + at + 8);
  }

  // What must hold after any kill: a state naming the target means the target is there.
  void checkAfterKill(const update& u, const fs::path& game, const std::string& where) {
    if (stateBuild(game) == u.build) {
      EXPECT_EQ(readTree(game, false), u.to) << where << ": state.json names the target early";
    }
  }

  // One more run, unkilled, must bring the folder to the target and leave nothing behind.
  bool converges(const update& u, const fs::path& game, const std::string& where) {
    std::string out;
    const int status = run(u.url, game, "", out);
    const Tree tree = readTree(game, false);
    const Tree state = readTree(game / ".talmora", true);
    std::string leftovers;
    for (const auto& [name, data] : state) {
      if (name != "state.json" && name != "hashcache.json" && name != "update.lock") {
        leftovers += name + " ";
      }
    }
    EXPECT_EQ(status, 0) << where << "\n" << out;
    EXPECT_EQ(tree, u.to) << where << ": " << names(tree) << "\n" << out;
    EXPECT_EQ(stateBuild(game), u.build) << where;
    EXPECT_EQ(leftovers, "") << where << ": left in .talmora";
    return status == 0 && tree == u.to && stateBuild(game) == u.build && leftovers.empty();
  }

  void killEverywhere(const update& u) {
    const auto events = countEvents(u);
    ASSERT_FALSE(events.empty());
    const auto points = choose(events, pointsPerUpdate());
    int killed = 0, recoveryKills = 0, converged = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      const killPoint& p = points[i];
      const std::string where = fmt::format("{}: kill at {} {}", u.label, p.kind, p.n);
      const fs::path game = prepare(u, fmt::format("kill-{}", i));
      std::string out;
      const int status = run(u.url, game, fmt::format("TALMORA_KILL_AT={}:{}", p.kind, p.n), out);
      // Threads may order their events differently from the counting run, so the last
      // points of a kind can fall past the end; such a run must then simply have finished.
      if (status != killedStatus) {
        EXPECT_EQ(status, 0) << where << "\n" << out;
        continue;
      }
      ++killed;
      checkAfterKill(u, game, where);
      if (i % 3 == 1) {  // killed again, halfway through the same kind, while recovering
        const int again =
            run(u.url, game, fmt::format("TALMORA_KILL_AT={}:{}", p.kind, p.n / 2 + 1), out);
        if (again == killedStatus) {
          ++recoveryKills;
          checkAfterKill(u, game, where + " and again in recovery");
        }
      }
      if (converges(u, game, where)) ++converged;
    }
    std::string counted;
    for (const auto& [kind, n] : events) counted += fmt::format(" {}={}", kind, n);
    fmt::print("reliability: crash {} kill_points={} recovery_kills={} converged={} events:{}\n",
               u.label, killed, recoveryKills, converged, counted);
    EXPECT_EQ(converged, killed);
    EXPECT_GE(killed, static_cast<int>(points.size()) / 2) << "most points must be reached";
  }

  testing::TempDir dir;
  testing::TestKey key;
  fs::path template_;
};

TEST_F(CrashConvergence, FirstInstallAndUpdateConvergeAfterKillsAtEveryStep) {
  const Tree v1 = {{"Talmora.exe", "client v1"},
                   {"TalmoraLauncher.exe", "launcher v1"},
                   {"data/a.pak", randomBytes(300000, 1)},
                   {"data/b.pak", randomBytes(40000, 2)},
                   {"data/c.pak", randomBytes(1200000, 3)},
                   {"maps/w1.map", "world one"},
                   {"maps/old.map", randomBytes(10000, 4)}};
  Tree v2 = v1;
  v2["Talmora.exe"] = "client v2";
  v2["TalmoraLauncher.exe"] = "launcher v2";  // the launcher replaces itself
  v2["data/a.pak"] = randomBytes(350000, 5);  // changed
  v2["data/d.pak"] = randomBytes(600000, 6);  // added
  v2["data/d2.pak"] = v2["data/d.pak"];       // added, the same content twice
  v2["maps/w1.map"] = v1.at("maps/old.map");  // changed to the content of a kept file
  v2.erase("data/b.pak");                     // deleted

  Site siteV1(dir, key);
  siteV1.PublishBase(1, v1);
  siteV1.PublishManifest(1, v1, {});
  testing::TempDir secondDir;
  Site siteV2(secondDir, key);
  siteV2.PublishBase(1, v1);
  siteV2.PublishManifest(2, v2, {"data/b.pak"});
  testing::NginxServer serverV1(siteV1.Root());
  testing::NginxServer serverV2(siteV2.Root());

  const update install{"first install", {}, v1, 1, serverV1.URL()};
  killEverywhere(install);

  // The starting folder of the update: build 1 as a clean run leaves it.
  template_ = dir.Path() / "template";
  fs::create_directories(template_);
  std::string out;
  ASSERT_EQ(run(serverV1.URL(), template_, "", out), 0) << out;
  ASSERT_EQ(readTree(template_, false), v1);
  const update patch{"update", v1, v2, 2, serverV2.URL()};
  killEverywhere(patch);
}

}  // namespace
}  // namespace talmora
