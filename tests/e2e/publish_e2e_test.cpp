// The publisher's tools and the headless updater together, as a publisher and a player
// would use them: keygen, release, serve, talmora-update, verify; and the site format
// checked against a maker and a checker written apart from our code, in Python.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talmora {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Deterministic filler: the same n and seed always give the same bytes, each byte being the low
// eight bits of one mt19937 output, so a test can build the same content again later.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One finished child run: its exit status and whatever RunProcess collected into output.
struct Ran {
  int code = 0;
  std::string output;
};

class PublishE2E : public ::testing::Test {
 protected:
  // Runs argv to completion with the temporary folder as working directory, so relative paths the
  // tools write land inside it.
  Ran run(std::vector<std::string> argv) const {
    Ran ran;
    ran.code = testing::RunProcess(argv, ran.output, dir.Path().string());
    return ran;
  }
  // Prepends the publisher binary, so callers pass only the subcommand and its flags.
  Ran publish(std::vector<std::string> args) const {
    args.insert(args.begin(), TALMORA_PUBLISH_BIN);
    return run(args);
  }
  // Writes the signing key file at key() and returns the public key the tool prints, taken as the
  // first 64 lowercase hex digits followed by a newline. A nonzero exit or no such line throws, so
  // a test that needs a key stops at once.
  std::string keygen() const {
    const Ran made = publish({"keygen", "-out", key()});
    std::smatch m;
    if (made.code != 0 || !std::regex_search(made.output, m, std::regex("([0-9a-f]{64})\n"))) {
      throw std::runtime_error("keygen: " + made.output);
    }
    return m[1];
  }
  // The build's files in their own folder, as the publisher keeps them.
  std::string writeBuild(int build, const Tree& files) const {
    // Each build gets its own build-N folder, so files absent from the Tree are absent on disk,
    // which the deletion checks rely on.
    const std::string folder = dir / ("build-" + std::to_string(build));
    for (const auto& [path, data] : files) {
      dir.Write("build-" + std::to_string(build) + "/" + path, data);
    }
    return folder;
  }
  // Maps every regular file under root to its bytes, keyed by a forward-slash relative path.
  // skipTop is matched against the first path component; a top-level file has no slash, so find
  // returns npos and the whole name is compared. Folders named in skipTop are still walked, but
  // their files are dropped.
  static Tree readTree(const std::string& root, const std::vector<std::string>& skipTop = {}) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = fs::relative(e.path(), root).generic_string();
      const std::string top = rel.substr(0, rel.find('/'));
      if (std::ranges::find(skipTop, top) != skipTop.end() || !e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      tree[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return tree;
  }

  [[nodiscard]] std::string key() const { return dir / "publisher.pem"; }
  [[nodiscard]] std::string site() const { return dir / "site"; }
  [[nodiscard]] std::string game() const { return dir / "game"; }

  testing::TempDir dir;
};

// `talmora-publish serve` in a child process on a free port.
class Server {
 public:
  // Port 0 lets the system pick a free port, so the real address is known only from the child's
  // log. The constructor polls the output every 10 ms until a url= field appears, and throws with
  // the output if an ERROR line shows up first.
  Server(const testing::TempDir& dir, const std::string& site)
      : child_({TALMORA_PUBLISH_BIN, "serve", "-listen", "127.0.0.1:0", site}, dir / "serve.txt") {
    std::smatch m;
    std::string out;
    while (!std::regex_search(out = child_.Output(), m, std::regex("url=(http://[^ \n]+)"))) {
      if (out.find("level=ERROR") != std::string::npos) throw std::runtime_error(out);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url_ = m[1];
  }
  // SIGTERM, then Wait, so the child has ended before the test's folder goes away.
  ~Server() {
    child_.Signal(SIGTERM);
    child_.Wait();
  }
  [[nodiscard]] const std::string& URL() const { return url_; }
  // The paths of the requests logged so far.
  [[nodiscard]] std::vector<std::string> Requests() const {
    std::vector<std::string> paths;
    const std::string out = child_.Output();
    // Each GET the server logs yields one path, in log order.
    const std::regex request("msg=request method=GET path=([^ ]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), request);
         it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
    }
    return paths;
  }
  // since is a position in Requests(), taken earlier from Requests().size(); it must not exceed
  // the current count. Only later requests whose path starts with prefix are counted.
  [[nodiscard]] size_t Count(size_t since, std::string_view prefix) const {
    const auto paths = Requests();
    return static_cast<size_t>(
        std::count_if(paths.begin() + static_cast<std::ptrdiff_t>(since), paths.end(),
                      [&](const std::string& p) { return p.starts_with(prefix); }));
  }

 private:
  testing::ChildProcess child_;
  std::string url_;
};

TEST_F(PublishE2E, ReleaseServeInstallUpdateVerify) {
  const std::string pubkey = keygen();
  // Six files: one large random, one small random, one highly repetitive, and a folder and file
  // name made of bytes above 0x7F.
  const Tree v1 = {{"Talmora.exe", "client v1"},
                   {"TalmoraLauncher.exe", "launcher"},
                   {"data/a.pak", randomBytes(200000, 1)},
                   {"data/b.pak", randomBytes(3000, 2)},
                   {"data/text.txt", std::string(100000, 't')},
                   {"donn\xc3\xa9"
                    "es/\xc3\xa9t\xc3\xa9.txt",
                    "summer"}};
  // With -base the release also builds a base package, which is why the first install below
  // fetches nothing from /files/.
  Ran ran = publish({"release", "-key", key(), "-build", "1", "-base", writeBuild(1, v1), site()});
  ASSERT_EQ(ran.code, 0) << ran.output;

  Server server(dir, site());
  const std::vector<std::string> update = {TALMORA_UPDATE_BIN, "-game-dir", game(), "-cdn",
                                           server.URL(),       "-pubkey",   pubkey};
  ran = run(update);
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find(R"(msg="base package installed" build=1)"), std::string::npos)
      << ran.output;
  // .talmora and Log are the updater's own folders inside the game folder, left out so only
  // published content is compared.
  EXPECT_EQ(readTree(game(), {".talmora", "Log"}), v1);
  EXPECT_EQ(server.Count(0, "/files/"), 0u) << "the base package held every file";

  Tree v2 = v1;
  v2["data/a.pak"] = randomBytes(150000, 3);  // changed
  v2["data/c.pak"] = randomBytes(5000, 4);    // added
  v2.erase("data/b.pak");                     // deleted
  const std::string folder2 = writeBuild(2, v2);
  // -delete names b.pak so the updater removes it; erasing it from the Tree only keeps it out of
  // the build folder.
  ran =
      publish({"release", "-key", key(), "-build", "2", "-delete", "data/b.pak", folder2, site()});
  ASSERT_EQ(ran.code, 0) << ran.output;

  size_t mark = server.Requests().size();
  ran = run(update);
  ASSERT_EQ(ran.code, 0) << ran.output;
  EXPECT_EQ(readTree(game(), {".talmora", "Log"}), readTree(folder2)) << ran.output;
  // Two fetches: the changed a.pak and the added c.pak; every other file is already present and
  // unchanged.
  EXPECT_EQ(server.Count(mark, "/files/"), 2u);
  EXPECT_EQ(server.Count(mark, "/base/"), 0u);

  ran = publish({"verify", "-pubkey", pubkey, site()});
  EXPECT_EQ(ran.code, 0) << ran.output;
  // Six files: v1's six, minus b.pak, plus c.pak.
  EXPECT_NE(ran.output.find("site is sound: build 2, 6 files"), std::string::npos) << ran.output;

  mark = server.Requests().size();
  ran = run(update);
  ASSERT_EQ(ran.code, 0) << ran.output;
  // files=0 in the updater's output and no /files/ or /base/ request both show the third run found
  // nothing to do.
  EXPECT_NE(ran.output.find("files=0"), std::string::npos) << ran.output;
  EXPECT_EQ(server.Count(mark, "/files/") + server.Count(mark, "/base/"), 0u)
      << "a third run downloads nothing";
  EXPECT_EQ(readTree(game(), {".talmora", "Log"}), readTree(folder2));
}

TEST_F(PublishE2E, AnIndependentCheckerAcceptsAReleasedSite) {
  const std::string pubkey = keygen();
  const Tree v1 = {{"Talmora.exe", "client"}, {"data/x.bin", randomBytes(40000, 5)}};
  ASSERT_EQ(
      publish({"release", "-key", key(), "-build", "1", "-base", writeBuild(1, v1), site()}).code,
      0);
  Tree v2 = v1;
  v2["data/y.txt"] = std::string(9000, 'y');
  ASSERT_EQ(publish({"release", "-key", key(), "-build", "2", "-delete", "old.txt",
                     writeBuild(2, v2), site()})
                .code,
            0);
  // The Python checker reads the site with the public key; on this run the private key path is
  // passed as well. It must print exactly ok 2 for build 2.
  Ran ran = run({"/usr/bin/python3", TALMORA_SITE_TOOL, "check", site(), pubkey, key()});
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_EQ(ran.output, "ok 2\n");

  // The checker does check: one changed byte of the manifest is refused.
  std::string manifest = dir.Read("site/manifest.json");
  // The match "build":2 is nine characters long, so offset 8 is the digit 2; it becomes 3 while
  // the signature still covers the old bytes.
  manifest[manifest.find("\"build\":2") + 8] = '3';
  dir.Write("site/manifest.json", manifest);
  ran = run({"/usr/bin/python3", TALMORA_SITE_TOOL, "check", site(), pubkey});
  EXPECT_NE(ran.code, 0);
  EXPECT_NE(ran.output.find("InvalidSignature"), std::string::npos) << ran.output;
}

TEST_F(PublishE2E, VerifyAcceptsASiteMadeByAnIndependentMaker) {
  Ran made = run({"/usr/bin/python3", TALMORA_SITE_TOOL, "make", site()});
  ASSERT_EQ(made.code, 0) << made.output;
  // The maker's output begins with the 64 hex digit public key.
  const std::string pubkey = made.output.substr(0, 64);
  Ran ran = publish({"verify", "-pubkey", pubkey, site()});
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("site is sound: build 3, 3 files"), std::string::npos) << ran.output;
  EXPECT_NE(ran.output.find("base package base/base-3.zip (build 3, 3 entries)"), std::string::npos)
      << ran.output;
}

}  // namespace
}  // namespace talmora
