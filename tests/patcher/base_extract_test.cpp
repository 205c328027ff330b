/*
 * Tests unpacking of the base package. checkEntries screens the raw zip entries before anything is
 * written; extractBase unpacks the accepted files into the game folder, passing through tmp, and
 * installs the client last; verifyBase checks the downloaded package's size first and then its
 * SHA-256. The fixture builds zips with the test zip builder just outside the game folder and
 * records every Progress report. Failure cases check the error text and error class, and confirm
 * that the game folder gains no files and no leftover temporaries.
 */
#include "patcher/base_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "patcher/paths.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using testing::ZipItem;

constexpr int64_t GiB = int64_t{1} << 30;

// Host byte 3 marks Unix in the zip "version made by" field, and the Unix mode sits in the upper
// 16 bits of the external attributes; 0100644 is a regular file with mode 0644.
rawEntry unixFile(std::string name, int64_t size = 1) {
  return {0, std::move(name), size, 3, 0100644u << 16};
}

TEST(CheckEntries, RejectsTheWholePackageAtTheFirstBadEntry) {
  struct Case {
    std::string label;
    std::vector<rawEntry> entries;
    std::string want;  // empty: accepted
  };
  // 0120777 carries the symlink type bits, so the entry is not a regular file.
  rawEntry symlink = unixFile("bin/link");
  symlink.attributes = 0120777u << 16;
  rawEntry fifo = unixFile("bin/fifo");
  // 0010644 carries the FIFO type bits.
  fifo.attributes = 0010644u << 16;
  // 0x10 in the low byte is the MS-DOS directory attribute, which marks a folder whatever the name
  // looks like.
  rawEntry windowsFolder = {0, "Data", 0, 0x0a, 0x10};
  rawEntry oddSystem = {0, "odd.bin", 3, 0x07, 0120777u << 16};  // not Unix: a plain file
  rawEntry bareUnix = {0, "bare.bin", 3, 3, 0};                  // no type bits: a plain file
  // Cases show that a trailing slash is dropped before path checks ("../" is reported as ".."),
  // that protected names match case-insensitively (".LNK"), that 16 GiB per entry is allowed but
  // one more byte is not, that 4 * 16 GiB + 1 passes the 64 GiB total, and that duplicates compare
  // without case and are reported at the second name.
  const Case cases[] = {
      {"folder entry then file", {{0, "data/", 0, 3, 040755u << 16}, unixFile("data/a.pak")}, ""},
      {"folder entry ..",
       {{0, "../", 0, 3, 040755u << 16}},
       R"(invalid update manifest: package entry: path ".." has a ".." segment)"},
      {"protected config.ini",
       {unixFile("a.txt"), unixFile("config.ini")},
       R"(invalid update manifest: package entry: path "config.ini" is protected)"},
      {"protected Log",
       {unixFile("Log/x.txt")},
       R"(invalid update manifest: package entry: path "Log/x.txt" is protected)"},
      {"shortcut",
       {unixFile("Game.LNK")},
       R"(invalid update manifest: package entry: path "Game.LNK" is protected)"},
      {"absolute",
       {unixFile("/etc/passwd")},
       R"(invalid update manifest: package entry: path "/etc/passwd" is absolute)"},
      {"unix symlink",
       {symlink},
       R"(invalid update manifest: package entry "bin/link" is not a regular file)"},
      {"unix fifo",
       {fifo},
       R"(invalid update manifest: package entry "bin/fifo" is not a regular file)"},
      {"windows folder flag",
       {windowsFolder},
       R"(invalid update manifest: package entry "Data" is not a regular file)"},
      {"other systems and bare modes are plain files", {oddSystem, bareUnix}, ""},
      {"16 GiB entry passes", {unixFile("big", 16 * GiB)}, ""},
      {"one byte more fails",
       {unixFile("big", 16 * GiB + 1)},
       R"(invalid update manifest: package entry "big" is too large)"},
      {"sum crossing 64 GiB",
       {unixFile("a", 16 * GiB), unixFile("b", 16 * GiB), unixFile("c", 16 * GiB),
        unixFile("d", 16 * GiB), unixFile("e", 1)},
       "invalid update manifest: package is too large"},
      {"names equal but for case",
       {unixFile("Data/A.pak"), unixFile("data/a.PAK")},
       R"(invalid update manifest: package entry "data/a.PAK" is duplicated)"},
  };
  for (const Case& c : cases) {
    auto got = checkEntries(c.entries);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.label << ": " << (got ? "" : got.error().Message());
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().Message(), c.want) << c.label;
      // Every rejection carries the invalid-manifest class, whatever the message.
      EXPECT_TRUE(core::Is(got.error(), ErrInvalidManifest)) << c.label;
    }
  }
}

// The folder entry vanishes from the result, and files keep archive order rather than being sorted
// ("data/b" before "a").
TEST(CheckEntries, DropsFolderEntriesAndKeepsOrder) {
  auto got = checkEntries({{0, "data/", 0, 3, 040755u << 16}, unixFile("data/b"), unixFile("a")});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].rel, "data/b");
  EXPECT_EQ((*got)[1].rel, "a");
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    u.GameDir = (game.Path() / "game").string();
    fs::create_directories(u.GameDir);
    // The zip lies outside the game folder, so emptiness and temporary-file checks see only what
    // extraction writes.
    zipPath = (game.Path() / "base.zip").string();
  }
  core::Status extract(const core::Context& ctx = core::Context::Background()) {
    return extractBase(u, ctx, zipPath, [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p);
    });
  }
  bool inGame(const std::string& rel) const { return fs::exists(fs::path(u.GameDir) / rel); }
  std::string read(const std::string& rel) const { return game.Read("game/" + rel); }
  // A temporary left beside a target or in tmp, where entries are unpacked.
  bool anyTemp() const {
    // Finds any ".tatmp" name anywhere under the game folder, or any regular file directly inside
    // tmp.
    for (auto& e : fs::recursive_directory_iterator(u.GameDir)) {
      if (e.path().extension() == ".tatmp") return true;
      if (e.is_regular_file() && e.path().parent_path() == tmpDir(u)) return true;
    }
    return false;
  }

  testing::TempDir game;
  Updater u;
  std::string zipPath;
  std::mutex mu;
  std::vector<Progress> reports;
};

// Five items, one of them a folder, leave 4 files. Reports: one with FilesTotal 0, one with the
// totals (6 + 300000 + 8 + 2 = 300016 bytes), then two per file, with Talmora.exe last although it
// comes first in the zip.
TEST_F(ExtractTest, UnpacksEverythingWithTheClientLastAndReportsTwicePerFile) {
  testing::WriteZip(zipPath, {{"Talmora.exe", "client"},
                              {"data/", ""},
                              {"data/a.pak", std::string(300000, 'a'), 3, 0100644u << 16, true},
                              {"TalmoraLauncher.exe", "launcher"},
                              {"readme.txt", "hi"}});
  ASSERT_TRUE(extract());
  EXPECT_EQ(read("Talmora.exe"), "client");
  EXPECT_EQ(read("data/a.pak"), std::string(300000, 'a'));
  EXPECT_EQ(read("TalmoraLauncher.exe"), "launcher");
  EXPECT_FALSE(anyTemp());

  ASSERT_EQ(reports.size(), 2u + 2 * 4);
  EXPECT_EQ(reports[0].Phase, "package-install");
  EXPECT_EQ(reports[0].FilesTotal, 0);
  EXPECT_EQ(reports[1].FilesTotal, 4);
  EXPECT_EQ(reports[1].BytesTotal, 6 + 300000 + 8 + 2);
  EXPECT_EQ(reports.back().Current, "Talmora.exe");
  EXPECT_EQ(reports.back().FilesDone, 4);
  EXPECT_EQ(reports.back().BytesDone, reports.back().BytesTotal);
}

// A player's "keep.bin.tatmp" survives, and an entry with that kind of name is written as an
// ordinary file. This shows that temporaries are neither target + ".tatmp" nor left in tmp.
TEST_F(ExtractTest, UnpacksUnderNamesOfItsOwnNeverBesideTheTarget) {
  std::ofstream(fs::path(u.GameDir) / "keep.bin.tatmp") << "the player's own file";
  testing::WriteZip(zipPath, {{"keep.bin", "from the package"},
                              {"x.pak", "x"},
                              {"x.pak.tatmp", "an entry of its own"},
                              {"Talmora.exe", "client"}});
  ASSERT_TRUE(extract());
  EXPECT_EQ(read("keep.bin"), "from the package");
  EXPECT_EQ(read("keep.bin.tatmp"), "the player's own file");
  EXPECT_EQ(read("x.pak"), "x");
  EXPECT_EQ(read("x.pak.tatmp"), "an entry of its own");
  EXPECT_TRUE(fs::is_empty(tmpDir(u)));
}

TEST_F(ExtractTest, TheTwoProgramsAreUnpackedRunnable) {
  // umask 022 fixes the expected modes; the old mask is restored right after extraction.
  const mode_t savedMask = ::umask(022);
  testing::WriteZip(zipPath, {{"talmora.EXE", "client"},
                              {"TalmoraLauncher.exe", "launcher"},
                              {"data/a.pak", "a"},
                              {"data/TalmoraLauncher.exe", "not the launcher"}});
  ASSERT_TRUE(extract());
  ::umask(savedMask);
  // The client and launcher match case-insensitively, and only at the top level: a same-named file
  // under data/ stays 0644.
  const std::map<std::string, unsigned> want = {{"talmora.EXE", 0755},
                                                {"TalmoraLauncher.exe", 0755},
                                                {"data/a.pak", 0644},
                                                {"data/TalmoraLauncher.exe", 0644}};
  for (const auto& [path, mode] : want) {
    EXPECT_EQ(static_cast<unsigned>(fs::status(fs::path(u.GameDir) / path).permissions()), mode)
        << path;
  }
}

// Sizes the signed 64-bit range cannot hold must not wrap into negative ones that pass the
// per-entry and total limits.
TEST_F(ExtractTest, SizesPastSixtyThreeBitsAreTooLarge) {
  // 2^63 and 2^64-1 would become negative if read as int64, and would then pass the limits.
  for (uint64_t recorded : {uint64_t{1} << 63, ~uint64_t{0}}) {
    testing::WriteZip64Entry(zipPath, "huge.pak", "tiny", recorded);
    auto got = extract();
    ASSERT_FALSE(got) << recorded;
    EXPECT_EQ(got.error().Message(),
              R"(invalid update manifest: package entry "huge.pak" is too large)");
    EXPECT_FALSE(inGame("huge.pak"));
  }
  // The same builder with an honest size unpacks fine, so the failures above come from the size
  // alone.
  testing::WriteZip64Entry(zipPath, "small.pak", "tiny", 4);  // the builder itself is sound
  ASSERT_TRUE(extract());
  EXPECT_EQ(read("small.pak"), "tiny");
}

// An existing launcher is neither overwritten nor joined by a differently-cased copy. It is
// counted in FilesTotal but not in FilesDone.
TEST_F(ExtractTest, LeavesAPresentLauncherAloneButCountsIt) {
  std::ofstream(fs::path(u.GameDir) / "TalmoraLauncher.exe") << "running copy";
  testing::WriteZip(zipPath, {{"talmoralauncher.EXE", "new launcher"}, {"Talmora.exe", "client"}});
  ASSERT_TRUE(extract());
  EXPECT_EQ(read("TalmoraLauncher.exe"), "running copy");
  EXPECT_FALSE(inGame("talmoralauncher.EXE"));
  EXPECT_EQ(reports.back().FilesTotal, 2);
  EXPECT_EQ(reports.back().FilesDone, 1);
}

// Each package starts with a valid a.txt; the folder staying empty shows that all entries are
// checked before anything is written.
TEST_F(ExtractTest, HostilePackagesWriteNothing) {
  const std::vector<std::vector<ZipItem>> packages = {
      {{"a.txt", "a"}, ZipItem::Symlink("evil", "/etc/passwd")},
      {{"a.txt", "a"}, {"config.ini", "SERVER=evil"}},
      {{"a.txt", "a"}, {"../escape.txt", "x"}},
      {{"a.txt", "a"}, ZipItem::WindowsFolderFlag("dir", "x")},
      {{"a.txt", "a"}, {"A.TXT", "b"}},
  };
  for (const auto& items : packages) {
    testing::WriteZip(zipPath, items);
    auto got = extract();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), ErrInvalidManifest)) << got.error().Message();
    EXPECT_TRUE(fs::is_empty(u.GameDir)) << got.error().Message();
  }
}

// A file that cannot be read as a zip is classed as corrupt, and the message keeps the zip
// library's detail after the prefix.
TEST_F(ExtractTest, NotAZip) {
  game.Write("base.zip", "this is not a zip archive at all");
  auto got = extract();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrCorrupt));
  EXPECT_TRUE(got.error().Message().starts_with(
      "downloaded file does not match its signed hash: package is not a valid zip: "));
}

TEST_F(ExtractTest, ChecksumMismatchFailsAndLeavesNoTemporaryFile) {
  testing::WriteZip(zipPath, {{"a.bin", std::string(1000, 'x')}, {"Talmora.exe", "c"}});
  std::string bytes = game.Read("base.zip");
  // The 1000 'x' bytes are found raw in the archive, so changing one of them alters stored data
  // and its checksum no longer matches.
  bytes[bytes.find(std::string(1000, 'x')) + 500] = 'y';
  game.Write("base.zip", bytes);
  auto got = extract();
  ASSERT_FALSE(got);
  EXPECT_FALSE(inGame("a.bin"));
  EXPECT_FALSE(inGame("Talmora.exe"));  // a failure in the first group stops before the client
  EXPECT_FALSE(anyTemp());
}

TEST_F(ExtractTest, RecordedSizeOtherThanTheDataFails) {
  // The recorded size is one byte short of, then one byte past, the real 1000.
  for (uint32_t recorded : {999u, 1001u}) {
    testing::WriteZip(zipPath, {{"a.bin", std::string(1000, 'x')}});
    testing::PatchRecordedSize(zipPath, "a.bin", recorded);
    auto got = extract();
    ASSERT_FALSE(got) << recorded;
    EXPECT_FALSE(inGame("a.bin")) << recorded;
    EXPECT_FALSE(anyTemp()) << recorded;
  }
}

// A folder at the target path fails the run, and the client, unpacked last, is never installed.
TEST_F(ExtractTest, FolderInTheWayOfAFile) {
  fs::create_directories(fs::path(u.GameDir) / "data" / "x.pak");
  testing::WriteZip(zipPath, {{"data/x.pak", "x"}, {"Talmora.exe", "c"}});
  auto got = extract();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "data/x.pak is a folder, expected a file");
  EXPECT_FALSE(inGame("Talmora.exe"));
}

TEST_F(ExtractTest, CancelledContextStopsWithItsOwnError) {
  testing::WriteZip(zipPath, {{"a.bin", "a"}, {"b.bin", "b"}});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the call: no entry is unpacked, and the error is the context's own.
  cancel();
  auto got = extract(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));
  EXPECT_FALSE(anyTemp());
}

// The size is checked before the digest, so a wrong size reports "package size" without hashing. A
// cancelled context wins even over a good file, and a missing file surfaces as a not-exist error.
TEST(VerifyBase, SizeThenDigest) {
  testing::TempDir dir;
  Updater u;
  u.GameDir = dir.Path().string();
  const std::string package(5000, 'p');
  dir.Write(".talmora/tmp/base.zip", package);
  manifest::Base base{1, 1, "base/base-1.zip", 5000, testing::Sha256Hex(package)};
  const auto bg = core::Context::Background();
  EXPECT_TRUE(verifyBase(u, bg, base));

  auto wrongSize = base;
  wrongSize.Size = 4999;
  auto got = verifyBase(u, bg, wrongSize);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "downloaded file does not match its signed hash: package size");

  auto wrongDigest = base;
  wrongDigest.SHA256 = testing::Sha256Hex("other");
  got = verifyBase(u, bg, wrongDigest);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "downloaded file does not match its signed hash: package");
  EXPECT_TRUE(core::Is(got.error(), ErrCorrupt));

  auto [ctx, cancel] = core::WithCancel(bg);
  cancel();
  got = verifyBase(u, ctx, base);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled));

  fs::remove(dir / ".talmora/tmp/base.zip");
  got = verifyBase(u, bg, base);
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::IsNotExist(got.error()));
}

}  // namespace
}  // namespace talmora::patcher
