// Runs the built launcher as a real process for tests: its own environment (a private
// XDG_RUNTIME_DIR, no display), standard error captured in a file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace talmora::launcher::testing {

class LauncherProcess {
 public:
  // Starts the launcher with `args`; `runtimeDir` becomes XDG_RUNTIME_DIR and standard
  // error goes to `stderrPath`; `extraEnv` entries ("NAME=value") are added last.
  // `executable` empty means the launcher of this build.
  LauncherProcess(const std::vector<std::string>& args, const std::string& runtimeDir,
                  const std::string& stderrPath, const std::vector<std::string>& extraEnv = {},
                  const std::string& executable = {});
  ~LauncherProcess();  // kills the process if it still runs

  [[nodiscard]] int Pid() const { return pid_; }
  void Signal(int signal) const;
  // The exit status, or -1 - signal when killed by a signal; nullopt when it has not
  // ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Polls `path` until its content contains `needle`; true when it did within `timeout`.
bool WaitForContent(const std::string& path, const std::string& needle,
                    std::chrono::milliseconds timeout);
std::string ReadFile(const std::string& path);

}  // namespace talmora::launcher::testing
