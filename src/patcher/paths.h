// Where the engine keeps things inside the game folder. Pure path arithmetic: nothing is
// created here; callers that write create the folders first.
#pragma once

#include <string>
#include <string_view>

#include "patcher/updater.h"

namespace talmora::patcher {

inline constexpr std::string_view clientExe = "Talmora.exe";
inline constexpr std::string_view launcherExe = "TalmoraLauncher.exe";
inline constexpr std::string_view oldLauncherExe = "TalmoraLauncher.old.exe";

// The local path of a validated manifest path ("/" between segments).
[[nodiscard]] std::string localPath(const Updater& u, std::string_view manifestPath);
// <game>/.talmora
[[nodiscard]] std::string stateDir(const Updater& u);
// <game>/.talmora/update.lock, held by the run that is changing the game folder.
[[nodiscard]] std::string updateLockPath(const Updater& u);
// <game>/.talmora/tmp
[[nodiscard]] std::string tmpDir(const Updater& u);
// <game>/.talmora/tmp/base.zip, the base package while it is fetched and unpacked.
[[nodiscard]] std::string baseZipPath(const Updater& u);
// The base package's resume record: base.zip.progress beside it.
[[nodiscard]] std::string baseProgressPath(const Updater& u);
// The record that base.zip holds a whole download: base.zip.complete beside it.
[[nodiscard]] std::string baseCompletePath(const Updater& u);

// True when a manifest or package path names the launcher's own executable, in any
// letter case (simple Unicode case folding).
[[nodiscard]] bool isSelf(std::string_view path);
// True for the two programs of the game folder, Talmora.exe and TalmoraLauncher.exe at its
// top, in any letter case: the files installed runnable (0755) where files carry modes.
[[nodiscard]] bool isExecutable(std::string_view path);

}  // namespace talmora::patcher
