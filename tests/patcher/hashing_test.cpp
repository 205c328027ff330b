/*
 * Checks the streaming file hash against a one-call digest of the same bytes. It also checks the
 * errors for a missing path and for a folder, and that the hash returns on a named pipe that has
 * no writer. It checks that a file rewritten during hashing never crashes it, and that hashFile
 * prefers the Updater's Hash setting over the built-in hash. Each test works in its own temporary
 * folder.
 */
#include "patcher/hashing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local_support.h"
#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

using testsupport::digestOf;

TEST(Sha256File, MatchesOneShotDigestAcrossBufferBoundaries) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
  };
  // The sizes sit around multiples of 1 << 20 bytes, which the case names call one buffer: zero,
  // one byte, exactly one, one past it, and three plus 12345. This covers a last partial chunk and
  // an empty read.
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one buffer", 1 << 20},
      {"buffer plus one", (1 << 20) + 1},
      {"three and a bit", (3 << 20) + 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, '\0');
    // A varying pattern makes a dropped or repeated chunk change the digest; for i = 2 the value
    // is 2 * 131 + 7 = 269, which is 13 as a char.
    for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 131 + 7);
    const std::string path = dir.Write(c.name, content);
    auto hash = sha256File(path);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(*hash, digestOf(content));
  }
  // This pins the empty file's digest to a fixed literal, so the result does not rest only on
  // digestOf agreeing with the code under test.
  EXPECT_EQ(*sha256File(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, MissingFileOrFolderIsAnError) {
  testing::TempDir dir;
  auto missing = sha256File(dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
  // A folder must fail too; no error kind is asserted for it.
  EXPECT_FALSE(sha256File(dir.Path().string()));
}

TEST(Sha256File, NamedPipeWithoutWriterDoesNotBlock) {
  // A pipe can replace a file between the check of its type and the hashing.
  testing::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  auto hash = sha256File(dir / "pipe");  // returning at all is the point
  // The pipe may give an error or a digest; only the 64-character hex length of a digest is
  // checked.
  if (hash) {
    EXPECT_EQ(hash->size(), 64u);
  }
}

TEST(Sha256File, FileChangingWhileHashedNeverCrashes) {
  testing::TempDir dir;
  const std::string path = dir.Write("changing.bin", std::string(4 << 20, 'x'));
  std::atomic<bool> stop{false};
  // The writer truncates the file and rewrites it with 0 to 4 MiB in a loop, so hashing sees the
  // size change mid-read. The jthread joins it at scope end, after stop is set.
  std::jthread writer([&] {
    for (int round = 0; !stop; ++round) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(static_cast<size_t>(round % 5) << 20, static_cast<char>(round));
    }
  });
  for (int i = 0; i < 30; ++i) {
    auto hash = sha256File(path);
    if (hash) {
      EXPECT_EQ(hash->size(), 64u);
    }
  }
  stop = true;
}

TEST(HashFile, UsesTheHashSettingWhenSet) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "abc");
  std::string seen;
  // The custom Hash records the path it was given and returns a fixed string, which hashFile must
  // pass back as it is.
  Updater u{.Hash = [&seen](const std::string& p) -> core::Expected<std::string> {
    seen = p;
    return std::string(64, '0');
  }};
  EXPECT_EQ(*hashFile(u, path), std::string(64, '0'));
  EXPECT_EQ(seen, path);
  // A default Updater has no Hash, so hashFile falls back to built-in hashing of the three bytes.
  EXPECT_EQ(*hashFile(Updater{}, path),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace talmora::patcher
