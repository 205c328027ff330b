#include "patcher/internal/hash_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

TEST(HashCache, HitsOnlyWhenSizeAndTimeBothMatch) {
  hashCache cache;
  cache.put("data/a.bin", 10, 1'700'000'000'123'456'789, hashA);
  EXPECT_EQ(cache.get("data/a.bin", 10, 1'700'000'000'123'456'789), hashA);
  EXPECT_FALSE(cache.get("data/a.bin", 10, 1'700'000'000'123'456'790));  // one nanosecond
  EXPECT_FALSE(cache.get("data/a.bin", 11, 1'700'000'000'123'456'789));
  EXPECT_FALSE(cache.get("Data/a.bin", 10, 1'700'000'000'123'456'789));  // keys keep case
  cache.put("data/a.bin", 11, 5, hashB);
  EXPECT_EQ(cache.get("data/a.bin", 11, 5), hashB);
  cache.drop("data/a.bin");
  cache.drop("never/there");
  EXPECT_FALSE(cache.get("data/a.bin", 11, 5));
}

TEST(HashCache, SaveForgetsPathsNotKeptAndLoadsBack) {
  testing::TempDir dir;
  Updater u{.GameDir = dir.Path().string()};
  hashCache cache;
  cache.put("a", 1, 100, hashA);
  cache.put("dir/b", 2, -5, hashB);  // times before 1970 are negative
  cache.put("c", 3, 300, hashA);
  ASSERT_TRUE(saveCache(u, cache, pathSet{"a", "dir/b"}));
  EXPECT_EQ(cachePath(u), (dir.Path() / ".talmora" / "hashcache.json").string());
  EXPECT_FALSE(cache.get("c", 3, 300));  // pruned in memory too

  hashCache loaded = loadCache(u);
  const cacheEntries entries = loaded.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(loaded.get("a", 1, 100), hashA);
  EXPECT_EQ(loaded.get("dir/b", 2, -5), hashB);
}

TEST(HashCache, FileUsesTheDocumentedKeysAndKeepsAnyPath) {
  testing::TempDir dir;
  Updater u{.GameDir = dir.Path().string()};
  const std::vector<std::string> paths = {"plain.bin", "x/\"quoted\".txt", "back\\slash",
                                          "tab\tand\x01control", "ünïcode/日本.txt"};
  hashCache cache;
  pathSet keep;
  for (size_t i = 0; i < paths.size(); ++i) {
    cache.put(paths[i], int64_t(i), -int64_t(i) * 1'000'000'007, hashA);
    keep.insert(paths[i]);
  }
  ASSERT_TRUE(saveCache(u, cache, keep));

  const auto doc = nlohmann::json::parse(dir.Read(".talmora/hashcache.json"));
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc.at("files").size(), paths.size());
  hashCache loaded = loadCache(u);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto& entry = doc.at("files").at(paths[i]);
    EXPECT_EQ(entry, (nlohmann::json{
                         {"size", i}, {"mtime", -int64_t(i) * 1'000'000'007}, {"sha256", hashA}}));
    EXPECT_EQ(loaded.get(paths[i], int64_t(i), -int64_t(i) * 1'000'000'007), hashA);
  }
}

TEST(HashCache, UnknownKeysAreSkipped) {
  testing::TempDir dir;
  dir.Write(".talmora/hashcache.json",
            R"({"version":[1,{"x":[]}],"files":{"a":{"note":{"deep":[null]},"size":1,"mtime":2,)"
            R"("sha256":")" +
                hashA + R"("}},"more":null})");
  hashCache cache = loadCache(Updater{.GameDir = dir.Path().string()});
  EXPECT_EQ(cache.snapshot().size(), 1u);
  EXPECT_EQ(cache.get("a", 1, 2), hashA);
}

TEST(HashCache, DamagedFileLoadsEmpty) {
  const std::string good = R"({"size":1,"mtime":2,"sha256":")" + hashA + R"("})";
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"not JSON", "not json at all"},
      {"empty", ""},
      {"truncated", R"({"files":{"a":)" + good},
      {"files null", R"({"files":null})"},
      {"files missing", R"({"other":{}})"},
      {"files an array", R"({"files":[]})"},
      {"top level array", R"([{"files":{}}])"},
      {"entry not an object", R"({"files":{"a":)" + good + R"(,"b":"x"}})"},
      {"size a string", R"({"files":{"a":{"size":"1","mtime":2,"sha256":"x"}}})"},
      {"size a fraction", R"({"files":{"a":{"size":1.5,"mtime":2,"sha256":"x"}}})"},
      {"mtime past 64 bits",
       R"({"files":{"a":{"size":1,"mtime":9223372036854775808,"sha256":"x"}}})"},
      {"sha256 a number", R"({"files":{"a":{"size":1,"mtime":2,"sha256":5}}})"},
      {"sha256 missing", R"({"files":{"a":{"size":1,"mtime":2}}})"},
      {"files twice", R"({"files":{},"files":{}})"},
      {"entry an array", R"({"files":{"a":[]}})"},
      {"size an object", R"({"files":{"a":{"size":{},"mtime":2,"sha256":"x"}}})"},
      {"trailing data", R"({"files":{}} {})"},
      {"scalar document", "5"},
      {"invalid UTF-8", "{\"files\":{\"\xff\":" + good + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write(".talmora/hashcache.json", c.content);
    hashCache cache = loadCache(Updater{.GameDir = dir.Path().string()});
    EXPECT_TRUE(cache.snapshot().empty());
  }
}

TEST(HashCache, MissingFileOrFolderInItsPlaceLoadsEmpty) {
  testing::TempDir dir;
  EXPECT_TRUE(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot().empty());
  fs::create_directories(dir.Path() / ".talmora" / "hashcache.json");
  EXPECT_TRUE(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot().empty());
}

TEST(HashCache, HugeFileLoadsEmpty) {
  testing::TempDir dir;
  // Sparse on disk; refused by its size before any byte is read.
  const std::string path =
      dir.Write(".talmora/hashcache.json", R"({"files":{"a":{"size":1,"mtime":2,"sha256":"x"}}})");
  fs::resize_file(path, uintmax_t{1} << 30);
  EXPECT_TRUE(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot().empty());
}

TEST(HashCache, ConcurrentPutGetDropKeepEntriesWhole) {
  hashCache cache;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string path = "f" + std::to_string(i % 50);
        cache.put(path, t, i, t % 2 ? hashA : hashB);
        if (auto hit = cache.get(path, t, i)) {
          EXPECT_TRUE(*hit == hashA || *hit == hashB);
        }
        if (i % 7 == 0) cache.drop(path);
      }
    });
  }
  threads.clear();
  for (const auto& [path, entry] : cache.snapshot()) EXPECT_EQ(entry.SHA256.size(), 64u);
}

}  // namespace
}  // namespace talmora::patcher
