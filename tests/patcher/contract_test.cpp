/*
 * Checks the patcher's outward contract: how a locked-file error reads and unwraps, the fixed
 * texts of the sentinel errors, the embedded public key, the best-effort clean-up of the previous
 * launcher copy, and Run refusing to act without a 32-byte key. Each filesystem test works in its
 * own temporary folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/build_settings.h"
#include "manifest/manifest.h"
#include "patcher/updater.h"
#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

TEST(LockedError, MessageNamesThePathAndTheSystemError) {
  // OsError carries the operation, the path and the errno; the expected text below shows it
  // rendered as operation, path, then the system text for EACCES.
  const core::Error os = core::OsError("rename", "/g/Talmora.exe.tatmp", EACCES);
  const core::Error err = NewLockedError("Talmora.exe", os);
  // The locked message puts the relative path and the hint first, then ": " and the whole message
  // of the wrapped system error.
  EXPECT_EQ(err.Message(),
            "cannot update Talmora.exe (is the game running? close it and retry): "
            "rename /g/Talmora.exe.tatmp: Permission denied");
  // As must find the LockedError itself, with the path and the wrapped error kept exactly as
  // given.
  const auto* locked = core::As<LockedError>(err);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Path, "Talmora.exe");
  EXPECT_EQ(locked->Err, os);
}

TEST(LockedError, UnwrapsToTheSystemError) {
  const core::Error os = core::OsError("remove", "/g/old.dat", EBUSY);
  // Errorf adds a further layer of wrapping; Is, ErrorCode and As must all see through both layers
  // to the system error.
  const core::Error wrapped = core::Errorf("apply: {}", NewLockedError("old.dat", os));
  EXPECT_TRUE(core::Is(wrapped, os));
  ASSERT_TRUE(core::ErrorCode(wrapped).has_value());
  // EBUSY surfaces as the portable device_or_resource_busy code.
  EXPECT_EQ(*core::ErrorCode(wrapped), std::errc::device_or_resource_busy);
  EXPECT_NE(core::As<LockedError>(wrapped), nullptr);
  // Wrapping one error adds no match with an unrelated sentinel.
  EXPECT_FALSE(core::Is(wrapped, ErrCorrupt));
}

TEST(SentinelErrors, HaveTheirTexts) {
  EXPECT_EQ(ErrNotConfigured.Message(), "updates not configured");
  EXPECT_EQ(ErrUnreachable.Message(), "update server unreachable");
  EXPECT_EQ(ErrInvalidManifest.Message(), "invalid update manifest");
  EXPECT_EQ(ErrRollback.Message(), "update manifest is older than the installed build");
  EXPECT_EQ(ErrCorrupt.Message(), "downloaded file does not match its signed hash");
  EXPECT_EQ(ErrDiskSpace.Message(), "not enough free disk space");
}

TEST(EmbeddedKey, DecodesTheBuildSettingOrIsEmpty) {
  // Either outcome is accepted: when the build setting parses, EmbeddedKey returns its bytes; when
  // it does not, the key is empty.
  const auto parsed = manifest::ParsePublicKey(build::PublicKey);
  const std::vector<unsigned char> key = EmbeddedKey();
  if (parsed) {
    EXPECT_EQ(key, std::vector<unsigned char>(parsed->begin(), parsed->end()));
  } else {
    EXPECT_TRUE(key.empty());
  }
}

TEST(CleanupOld, RemovesThePreviousLauncherCopy) {
  testing::TempDir game;
  game.Write("TalmoraLauncher.old.exe", "old");
  game.Write("TalmoraLauncher.exe", "new");
  CleanupOld(game.Path().string());
  EXPECT_FALSE(std::filesystem::exists(game.Path() / "TalmoraLauncher.old.exe"));
  EXPECT_TRUE(std::filesystem::exists(game.Path() / "TalmoraLauncher.exe"));
}

// None of the three calls may fail or throw: a missing copy, a missing game folder, and a copy
// that cannot be deleted.
TEST(CleanupOld, IgnoresEveryFailure) {
  testing::TempDir game;
  CleanupOld(game.Path().string());  // missing file
  CleanupOld((game.Path() / "no-such-folder").string());
  // A copy that cannot be removed (here: a non-empty folder of that name) stays, silently.
  game.Write("TalmoraLauncher.old.exe/inner", "x");
  CleanupOld(game.Path().string());
  EXPECT_TRUE(std::filesystem::exists(game.Path() / "TalmoraLauncher.old.exe/inner"));
}

TEST(Run, WithoutA32ByteKeyIsNotConfiguredAndTouchesNothing) {
  // 0, 31 and 33 bytes bracket the one accepted key length, 32.
  for (size_t size : {0, 31, 33}) {
    testing::TempDir game;
    game.Write("TalmoraLauncher.old.exe", "old");
    Updater u;
    // No request is expected to reach this address, since the key check fails first.
    u.BaseURL = "http://127.0.0.1:1";
    u.GameDir = game.Path().string();
    u.PubKey.assign(size, 0x42);
    int reports = 0;
    // Counts progress reports; none may arrive when the run stops at the key check.
    auto [result, err] = u.Run(core::Context::Background(), [&](const Progress&) { ++reports; });
    ASSERT_TRUE(err.has_value()) << size;
    EXPECT_EQ(*err, ErrNotConfigured);
    EXPECT_EQ(result.Build, 0);
    EXPECT_EQ(result.FilesUpdated, 0);
    EXPECT_FALSE(result.RestartRequired);
    EXPECT_FALSE(result.BaseInstalled);
    EXPECT_EQ(reports, 0);
    // Not even the clean-up of the old launcher copy ran.
    EXPECT_TRUE(std::filesystem::exists(game.Path() / "TalmoraLauncher.old.exe"));
    // Nor was the .talmora state folder created.
    EXPECT_FALSE(std::filesystem::exists(game.Path() / ".talmora"));
  }
}

}  // namespace
}  // namespace talmora::patcher
