// talmora-publish as a publisher runs it: real processes on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talmora {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

struct Ran {
  int code;
  std::string output;
};

class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    const Ran made = publish({"keygen", "-out", key()});
    if (made.code != 0) throw std::runtime_error(made.output);
    std::smatch m;
    if (!std::regex_search(made.output, m, std::regex("(^|\n)([0-9a-f]{64})\n"))) {
      throw std::runtime_error("no public key in: " + made.output);
    }
    pubkey = m[2];
  }

  Ran publish(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{TALMORA_PUBLISH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Ran ran;
    ran.code = testing::RunProcess(argv, ran.output, dir.Path().string());
    return ran;
  }
  [[nodiscard]] std::string key() const { return dir / "keys/publisher.pem"; }
  [[nodiscard]] std::string game() const { return dir / "game"; }
  [[nodiscard]] std::string site() const { return dir / "site"; }

  void writeGame(const Tree& files) const {
    fs::remove_all(game());
    fs::create_directories(game());
    for (const auto& [path, data] : files) dir.Write("game/" + path, data);
  }
  Ran release(int build, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"release", "-key", key(), "-build", std::to_string(build)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(game());
    args.push_back(site());
    return publish(args);
  }
  // Every file under the site with its bytes: what a server would hand out.
  Tree siteFiles() const {
    Tree tree;
    if (!fs::exists(site())) return tree;
    for (const auto& e : fs::recursive_directory_iterator(site())) {
      if (!e.is_regular_file()) continue;
      tree[fs::relative(e.path(), site()).generic_string()] =
          dir.Read(fs::relative(e.path(), dir.Path()).string());
    }
    return tree;
  }

  testing::TempDir dir;
  std::string pubkey;
  const Tree build1 = {{"Talmora.exe", "client one"},
                       {"data/a.txt", "alpha"},
                       {"data/b.bin", std::string(70000, 'b')},
                       {"maps/world.map", "world"}};
};

TEST_F(PublishTest, KeygenWritesAPrivateFileOnceAndPubkeyReadsIt) {
  EXPECT_EQ(fs::status(key()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = dir.Read("keys/publisher.pem");
  EXPECT_TRUE(before.starts_with("-----BEGIN PRIVATE KEY-----")) << before;

  const Ran again = publish({"keygen", "-out", key()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.output.find("File exists"), std::string::npos) << again.output;
  EXPECT_EQ(dir.Read("keys/publisher.pem"), before) << "an existing key is never overwritten";

  const Ran shown = publish({"pubkey", "-key", key()});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.output, pubkey + "\n");
}

TEST_F(PublishTest, ReleaseRefusesWhatTheLauncherWouldRefuseAndWritesNothing) {
  writeGame(build1);
  ASSERT_EQ(release(1).code, 0);
  const Tree published = siteFiles();
  struct Case {
    Tree extra;
    std::vector<std::string> flags;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"config.ini", "[SERVER]"}}, {}, R"(path "config.ini" is protected)"},
      {{{"Log/x.txt", "log"}}, {}, R"(path "Log/x.txt" is protected)"},
      {{{".talmora/state.json", "{}"}}, {}, R"(path ".talmora/state.json" is protected)"},
      {{{"Desktop/Play.LNK", "x"}}, {}, R"(path "Desktop/Play.LNK" is protected)"},
      {{{"data/c?.txt", "x"}}, {}, R"(path "data/c?.txt" has forbidden characters)"},
      {{{"Data/A.txt", "x"}}, {}, R"(manifest: duplicate path "data/a.txt")"},
      {{}, {"-delete", "config.ini"}, R"(manifest: delete: path "config.ini" is protected)"},
      {{},
       {"-delete", "data/a.txt"},
       R"(manifest: delete path "data/a.txt" is duplicated or still a file)"},
      {{},
       {"-delete", "old.txt", "-delete", "OLD.txt"},
       R"(manifest: delete path "OLD.txt" is duplicated or still a file)"},
  };
  for (const Case& c : cases) {
    Tree files = build1;
    files.insert(c.extra.begin(), c.extra.end());
    writeGame(files);
    const Ran ran = release(2, c.flags);
    EXPECT_EQ(ran.code, 1) << c.text;
    EXPECT_NE(ran.output.find(c.text), std::string::npos) << ran.output;
    EXPECT_EQ(siteFiles(), published) << c.text;
  }
}

TEST_F(PublishTest, ARefusedFirstReleaseCreatesNoSiteFolder) {
  writeGame({{"Talmora.exe", "x"}, {"config.ini", "[SERVER]"}});
  const Ran ran = release(1, {"-base"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.output.find(R"(path "config.ini" is protected)"), std::string::npos) << ran.output;
  EXPECT_FALSE(fs::exists(site()));
}

TEST_F(PublishTest, TheBuildMustRiseUnlessForced) {
  writeGame(build1);
  ASSERT_EQ(release(2).code, 0);
  for (int build : {1, 2}) {
    const Ran ran = release(build);
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.output.find("build " + std::to_string(build) +
                              " is not above the site's current build 2"),
              std::string::npos)
        << ran.output;
  }
  const Ran forced = release(1, {"-force"});
  EXPECT_EQ(forced.code, 0) << forced.output;
  EXPECT_NE(dir.Read("site/manifest.json").find(R"("build":1,)"), std::string::npos);
}

TEST_F(PublishTest, ContentAlreadyOnTheSiteIsNotWrittenAgain) {
  writeGame(build1);
  ASSERT_EQ(release(1).code, 0);
  Tree next = build1;
  next["data/a.txt"] = "alpha two";
  writeGame(next);
  const Ran ran = release(2);
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("published build 2: 4 files, 1 new contents"), std::string::npos)
      << ran.output;
  size_t contents = 0;
  for (const auto& [name, _] : siteFiles()) contents += name.starts_with("files/");
  EXPECT_EQ(contents, 5u) << "both builds' contents stay on the site";
}

TEST_F(PublishTest, ABasePackageNeedsTheGameExecutable) {
  writeGame({{"data/a.txt", "alpha"}});
  const Ran ran = release(1, {"-base"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.output.find("a base package must hold Talmora.exe"), std::string::npos)
      << ran.output;
  EXPECT_FALSE(fs::exists(site()));
}

TEST_F(PublishTest, TheKeyStaysOutOfTheGameAndTheSite) {
  writeGame(build1);
  fs::create_directories(site());
  for (const std::string& inside : {game() + "/k.pem", site() + "/k.pem"}) {
    fs::copy_file(key(), inside);
    const Ran ran = publish({"release", "-key", inside, "-build", "1", game(), site()});
    EXPECT_EQ(ran.code, 1) << inside;
    EXPECT_NE(ran.output.find("the key file is inside the"), std::string::npos) << ran.output;
    fs::remove(inside);
  }
}

TEST_F(PublishTest, UsageErrorsEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "Usage: talmora-publish <command>"},
      {{"publish"}, "unknown command \"publish\""},
      {{"keygen"}, "-out is required"},
      {{"release", "-build", "1", "g", "s"}, "-key is required"},
      {{"release", "-key", "k", "g", "s"}, "-build is required and must be 1 or more"},
      {{"release", "-key", "k", "-build", "1", "g"}, "want GAMEDIR and SITEDIR"},
      {{"release", "-key", "k", "-build", "x", "g", "s"},
       "invalid value \"x\" for flag -build: parse error"},
      {{"verify", "site"}, "-pubkey is required"},
      {{"verify", "-pubkey", "abc", "site"},
       "invalid value \"abc\" for flag -pubkey: a public key is 64 hex characters"},
      {{"serve"}, "want SITEDIR"},
      {{"serve", "-port", "1", "site"}, "flag provided but not defined: -port"},
  };
  for (const Case& c : cases) {
    const Ran ran = publish(c.args);
    EXPECT_EQ(ran.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_NE(ran.output.find(c.text), std::string::npos) << ran.output;
  }
  const Ran help = publish({"release", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.output.find("  -delete PATH\n"), std::string::npos) << help.output;
}

// A sound site, then one fault at a time: verify names the first one as the launcher would.
TEST_F(PublishTest, VerifyFindsEachFault) {
  writeGame(build1);
  ASSERT_EQ(release(1, {"-base"}).code, 0);
  const Tree sound = siteFiles();
  const Ran ok = publish({"verify", "-pubkey", pubkey, site()});
  ASSERT_EQ(ok.code, 0) << ok.output;
  EXPECT_NE(ok.output.find("site is sound: build 1, 4 files"), std::string::npos) << ok.output;

  std::string contentA, contentB;
  for (const auto& [name, data] : sound) {
    if (data == "alpha") contentA = name;
    if (data == build1.at("data/b.bin")) contentB = name;
  }
  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one byte of the manifest changed",
       [&] {
         std::string m = sound.at("manifest.json");
         m[m.find("\"build\":1") + 8] = '2';
         dir.Write("site/manifest.json", m);
       },
       "invalid update manifest: manifest: signature does not match"},
      {"a content file missing", [&] { fs::remove(site() + "/" + contentA); },
       contentA + " is missing"},
      {"a content file with other bytes", [&] { dir.Write("site/" + contentA, "ALPHA"); },
       "downloaded file does not match its signed hash: data/a.txt"},
      {"a content file cut short", [&] { dir.Write("site/" + contentB, "b"); },
       "downloaded file does not match its signed hash: data/b.bin"},
      {"one byte of the base package changed",
       [&] {
         std::string zip = sound.at("base/base-1.zip");
         zip[zip.size() / 2] ^= 1;
         dir.Write("site/base/base-1.zip", zip);
       },
       "downloaded file does not match its signed hash: package"},
      {"the base signature missing", [&] { fs::remove(site() + "/base.json.sig"); },
       "base.json.sig"},
      {"one byte of base.json changed",
       [&] {
         std::string b = sound.at("base.json");
         b[b.find("\"size\":") + 7] ^= 1;
         dir.Write("site/base.json", b);
       },
       "invalid update manifest: base: manifest: signature does not match"},
  };
  for (const Case& c : cases) {
    for (const auto& [name, data] : sound) dir.Write("site/" + name, data);
    c.fault();
    const Ran ran = publish({"verify", "-pubkey", pubkey, site()});
    EXPECT_EQ(ran.code, 1) << c.name;
    EXPECT_NE(ran.output.find(c.text), std::string::npos) << c.name << ": " << ran.output;
  }

  for (const auto& [name, data] : sound) dir.Write("site/" + name, data);
  const Ran otherKey = publish({"verify", "-pubkey", std::string(64, '7'), site()});
  EXPECT_EQ(otherKey.code, 1);
  EXPECT_NE(otherKey.output.find("manifest: signature does not match"), std::string::npos);
}

}  // namespace
}  // namespace talmora
