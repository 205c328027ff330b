// Putting verified downloads in place in the game folder, and swapping the launcher's own
// executable. Safe from many threads as long as each works on different target paths.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "patcher/updater.h"
#include "platform/output_file.h"

namespace talmora::patcher {

// Whether to leave the temporary file in tmp (the target then receives a copy).
enum class keepTmp { no, yes };

// Puts the content of `tmp` at `manifestPath`, replacing what is there in one rename. A copy
// is made under a unique name in tmp, never beside the target, where a manifest path of
// the same name could be. Talmora.exe and TalmoraLauncher.exe are installed runnable. A folder in the way gives "<path> is a folder, expected a
// file"; a target that cannot be replaced gives a LockedError, and then `tmp` stays in tmp
// for the next run.
[[nodiscard]] core::Status install(const Updater& u, const std::string& tmp,
                                   std::string_view manifestPath, keepTmp keep);
// Copies the bytes of `source` to the new `destination` and closes it.
[[nodiscard]] core::Status copyFile(const std::string& source, platform::OutputFile& destination);
// Moves `tmp` into the place of the launcher's own executable, runnable. Where a rename
// replaces a running program (POSIX) that is one rename; elsewhere the running launcher
// is renamed aside to TalmoraLauncher.old.exe first (it may be renamed but not replaced
// while it runs), and put back on failure.
[[nodiscard]] core::Status installSelf(const Updater& u, const std::string& tmp,
                                       std::string_view manifestPath);
// Whether `manifestPath` is the running launcher: SelfExe empty, or the same path once
// both are made absolute with every symbolic link resolved, ignoring case.
[[nodiscard]] bool isRunningExe(const Updater& u, std::string_view manifestPath);

}  // namespace talmora::patcher
