/*
 * Tests the hash cache: an in-memory map from relative path to size, modification time in
 * nanoseconds and SHA-256, plus its JSON file under .talmora. An entry answers only when path,
 * size and time all match. saveCache first drops paths outside the kept set, writes nothing when
 * the file already holds exactly those entries, and otherwise writes the compact form; loadCache
 * accepts other spellings and skips unknown keys, but yields an empty cache for any damaged,
 * missing, oversized or misplaced file. Put, get and drop may run from several threads at once.
 */
#include "patcher/internal/hash_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

// Two different 64-character values, the length of a hex SHA-256; the concurrency test checks that
// entries keep that length.
const std::string hashA(64, 'a');
const std::string hashB(64, 'b');

// get returns the stored hash only on an exact match of path, size and time.
TEST(HashCache, HitsOnlyWhenSizeAndTimeBothMatch) {
  hashCache cache;
  cache.put("data/a.bin", 10, 1'700'000'000'123'456'789, hashA);
  EXPECT_EQ(cache.get("data/a.bin", 10, 1'700'000'000'123'456'789), hashA);
  EXPECT_FALSE(cache.get("data/a.bin", 10, 1'700'000'000'123'456'790));  // one nanosecond
  EXPECT_FALSE(cache.get("data/a.bin", 11, 1'700'000'000'123'456'789));
  EXPECT_FALSE(cache.get("Data/a.bin", 10, 1'700'000'000'123'456'789));  // keys keep case
  // The plan's question: the same hit rules, answered by comparing in place.
  EXPECT_EQ(cache.vouches("data/a.bin", 10, 1'700'000'000'123'456'789, hashA), true);
  // vouches returns true for a matching entry with this hash, false for a matching entry with
  // another hash, and nullopt when no entry matches path, size and time.
  EXPECT_EQ(cache.vouches("data/a.bin", 10, 1'700'000'000'123'456'789, hashB), false);
  EXPECT_EQ(cache.vouches("data/a.bin", 10, 1'700'000'000'123'456'790, hashA), std::nullopt);
  EXPECT_EQ(cache.vouches("data/a.bin", 11, 1'700'000'000'123'456'789, hashA), std::nullopt);
  EXPECT_EQ(cache.vouches("data/b.bin", 10, 1'700'000'000'123'456'789, hashA), std::nullopt);
  // A second put for the same path replaces the entry.
  cache.put("data/a.bin", 11, 5, hashB);
  EXPECT_EQ(cache.get("data/a.bin", 11, 5), hashB);
  cache.drop("data/a.bin");
  // Dropping a path that was never put is harmless.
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
  // c is not in the kept set, so saving removes it from the file and from memory.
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
  // Quotes, a backslash, a tab, a control byte and non-ASCII text must all be escaped on save and
  // come back unchanged.
  const std::vector<std::string> paths = {"plain.bin", "x/\"quoted\".txt", "back\\slash",
                                          "tab\tand\x01control", "ünïcode/日本.txt"};
  hashCache cache;
  pathSet keep;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Times grow more negative with i: i = 3 gives -3'000'000'021.
    cache.put(paths[i], int64_t(i), -int64_t(i) * 1'000'000'007, hashA);
    keep.insert(paths[i]);
  }
  ASSERT_TRUE(saveCache(u, cache, keep));

  const auto doc = nlohmann::json::parse(dir.Read(".talmora/hashcache.json"));
  // The saved document has the files key alone at its top level.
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

// Files of more than one read block, cut at many places of an entry: a path, a number, a
// key, the separators.
TEST(HashCache, LargeFilesLoadWhole) {
  // Each shift lengthens every path by one more x, moving where entries fall against the read
  // block edges; 9000 entries push the file past 1 MiB.
  for (int shift = 0; shift < 13; ++shift) {
    SCOPED_TRACE(shift);
    testing::TempDir dir;
    Updater u{.GameDir = dir.Path().string()};
    hashCache cache;
    pathSet keep;
    std::vector<std::string> paths;
    paths.reserve(9000);
    for (int i = 0; i < 9000; ++i) {
      paths.push_back(fmt::format("data/{}/f{}", std::string(static_cast<size_t>(shift), 'x'), i));
      // Size and time differ per entry and per shift, so any misread field shows in the
      // comparison.
      cache.put(paths.back(), i * 1000 + shift, -int64_t{i} * 7'000'000'007, i % 2 ? hashA : hashB);
      keep.insert(paths.back());
    }
    ASSERT_TRUE(saveCache(u, cache, keep));
    ASSERT_GT(fs::file_size(cachePath(u)), 1u << 20);
    EXPECT_EQ(loadCache(u).snapshot(), cache.snapshot());
  }
}

TEST(HashCache, OtherSpellingsOfTheSameDocumentLoadTheSame) {
  const std::string sha = R"("sha256":")" + hashA + R"(")";
  const cacheEntries want = {{"a", {1, -2, hashA}}, {"ab", {0, 9223372036854775807, hashA}}};
  // All three must load as want: the second spells the size of ab as -0, which reads as 0, and the
  // third repeats ab, where the later entry wins; a repeated top-level files key counts instead as
  // damage below.
  const std::vector<std::string> documents = {
      // The exact shape saveCache writes.
      R"({"files":{"a":{"size":1,"mtime":-2,)" + sha +
          R"(},"ab":{"size":0,"mtime":9223372036854775807,)" + sha + "}}}",
      // White space, keys in another order, escapes, "-0" and a later duplicate.
      R"( { "files" : { "a" : { "mtime" : -2 , "size" : 1 , )" + sha +
          R"( } , "ab":{"size":-0,"mtime":9223372036854775807,)" + sha + "} } }\n",
      R"({"files":{"a":{"size":1,"mtime":-2,)" + sha + R"(},"ab":{"size":5,"mtime":1,)" + sha +
          R"(},"ab":{"size":0,"mtime":9223372036854775807,)" + sha + "}}}",
  };
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    testing::TempDir dir;
    dir.Write(".talmora/hashcache.json", doc);
    EXPECT_EQ(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot(), want);
  }
}

TEST(HashCache, AFileThatAlreadyHoldsTheEntriesIsNotRewritten) {
  // Spaced out, so that any rewrite shows in the bytes.
  const std::string original = R"({ "files": { "a": { "size": 1, "mtime": 2, "sha256": ")" + hashA +
                               R"(" }, "b": { "size": 3, "mtime": 4, "sha256": ")" + hashB +
                               R"(" } } })";
  struct Case {
    const char* name;
    std::function<void(hashCache&, testing::TempDir&)> change;
    pathSet keep;
    bool rewritten;
  };
  // The file is rewritten only when the kept entries differ from what was loaded, or when the file
  // itself changed since it was read, as in the last case.
  const std::vector<Case> cases = {
      {"nothing changed", [](hashCache&, testing::TempDir&) {}, {"a", "b"}, false},
      {"an entry put again as it was",
       [](hashCache& c, testing::TempDir&) { c.put("a", 1, 2, hashA); },
       {"a", "b"},
       false},
      {"a dropped path that was never there",
       [](hashCache& c, testing::TempDir&) { c.drop("c"); },
       {"a", "b"},
       false},
      {"an entry changed",
       [](hashCache& c, testing::TempDir&) { c.put("a", 1, 3, hashA); },
       {"a", "b"},
       true},
      {"an entry added",
       [](hashCache& c, testing::TempDir&) { c.put("c", 1, 2, hashA); },
       {"a", "b", "c"},
       true},
      {"an entry dropped", [](hashCache& c, testing::TempDir&) { c.drop("a"); }, {"a", "b"}, true},
      {"a path no longer kept", [](hashCache&, testing::TempDir&) {}, {"a"}, true},
      {"the file replaced since it was read",
       [](hashCache&, testing::TempDir& d) { d.Write(".talmora/hashcache.json", "{}"); },
       {"a", "b"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Updater u{.GameDir = dir.Path().string()};
    dir.Write(".talmora/hashcache.json", original);
    hashCache cache = loadCache(u);
    ASSERT_EQ(cache.snapshot().size(), 2u);
    c.change(cache, dir);
    ASSERT_TRUE(saveCache(u, cache, c.keep));
    const std::string after = dir.Read(".talmora/hashcache.json");
    // The original spacing differs from the compact form, so comparing bytes shows whether
    // saveCache wrote.
    EXPECT_EQ(after != original, c.rewritten);
    EXPECT_EQ(loadCache(u).snapshot(), cache.snapshot());
    // What was just written is what the cache holds: saving again writes nothing.
    ASSERT_TRUE(saveCache(u, cache, c.keep));
    EXPECT_EQ(dir.Read(".talmora/hashcache.json"), after);
  }
}

TEST(HashCache, ACacheWithoutAFileIsWrittenEvenWhenEmpty) {
  testing::TempDir dir;
  Updater u{.GameDir = dir.Path().string()};
  // With no file yet the cache loads empty; saving must still create the file, in its compact
  // form.
  hashCache cache = loadCache(u);
  ASSERT_TRUE(saveCache(u, cache, pathSet{}));
  EXPECT_EQ(dir.Read(".talmora/hashcache.json"), R"({"files":{}})");
}

TEST(HashCache, DamagedFileLoadsEmpty) {
  const std::string good = R"({"size":1,"mtime":2,"sha256":")" + hashA + R"("})";
  struct Case {
    const char* name;
    std::string content;
  };
  // Any fault anywhere in the document, even after a good entry, empties the whole cache rather
  // than keeping part of it; 9223372036854775808 is one past the largest int64, and \xff is not
  // valid UTF-8.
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
  // A folder at the cache file's path also loads empty.
  fs::create_directories(dir.Path() / ".talmora" / "hashcache.json");
  EXPECT_TRUE(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot().empty());
}

TEST(HashCache, HugeFileLoadsEmpty) {
  testing::TempDir dir;
  // Sparse on disk; refused by its size before any byte is read.
  const std::string path =
      dir.Write(".talmora/hashcache.json", R"({"files":{"a":{"size":1,"mtime":2,"sha256":"x"}}})");
  // Grows the file to 1 GiB, mostly sparse; loadCache must refuse it by its size before reading.
  fs::resize_file(path, uintmax_t{1} << 30);
  EXPECT_TRUE(loadCache(Updater{.GameDir = dir.Path().string()}).snapshot().empty());
}

TEST(HashCache, ConcurrentPutGetDropKeepEntriesWhole) {
  hashCache cache;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads share 50 paths, putting, reading and sometimes dropping, so all three
    // operations race on the same entries.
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
  // Destroying the jthreads joins them before the snapshot is taken.
  threads.clear();
  // A torn entry would show as a hash of another length.
  for (const auto& [path, entry] : cache.snapshot()) EXPECT_EQ(entry.SHA256.size(), 64u);
}

}  // namespace
}  // namespace talmora::patcher
