// Starting the new launcher executable after a self-update. Called from the update
// session's task.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmora::launcher {

// Keeps the process's command line for relaunch; main calls it once, first thing.
void rememberCommandLine(int argc, char** argv);

// The arguments for the new process: `current` (without the program name) minus every
// -restarted-from option and its separate value, plus "-restarted-from=<pid>". The value of
// a -game-dir option becomes `gameDir`, the folder it resolved to: the new process starts
// in the game folder, where a relative value would name another folder.
[[nodiscard]] std::vector<std::string> relaunchArgs(std::span<const std::string> current, int pid,
                                                    const std::string& gameDir);

// Starts `exe` with the rewritten arguments in `gameDir`, in a session of its own, with its
// standard streams on /dev/null, and does not wait for it.
[[nodiscard]] core::Status relaunch(const std::string& exe, const std::string& gameDir);

}  // namespace talmora::launcher
