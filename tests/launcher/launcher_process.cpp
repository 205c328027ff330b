/*
 * Starts the built launcher as a child process with a controlled environment, and polls it until
 * it finishes. Two file helpers let tests watch its output. The constructor builds the environment
 * and argv, then spawns the child with standard input and output on /dev/null and standard error
 * in a file. It stores the pid, or -1 when spawning failed. Wait records the exit status once the
 * child is reaped, and Signal and the destructor act only while no status is recorded, so a reaped
 * pid is never signalled.
 */
#include "launcher/launcher_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace talmora::launcher::testing {

LauncherProcess::LauncherProcess(const std::vector<std::string>& args,
                                 const std::string& runtimeDir, const std::string& stderrPath,
                                 const std::vector<std::string>& extraEnv,
                                 const std::string& executable) {
  std::vector<std::string> env;
  // The parent's display variables and XDG_RUNTIME_DIR are dropped, so by default the child has no
  // display and uses the test's own runtime folder.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") ||
        entry.starts_with("XDG_RUNTIME_DIR=")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  // Each extra entry replaces any existing entry with the same "NAME=" prefix, so an extra value
  // wins over an inherited one.
  for (const std::string& entry : extraEnv) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  // An empty executable means TALMORA_LAUNCHER_PATH, the launcher built alongside the tests.
  std::vector<std::string> argv{executable.empty() ? TALMORA_LAUNCHER_PATH : executable};
  argv.insert(argv.end(), args.begin(), args.end());

  // posix_spawn needs null-terminated arrays of mutable char pointers. These point into argv and
  // env, which stay alive until after the spawn call.
  std::vector<char*> argvPtrs, envPtrs;
  for (auto& a : argv) argvPtrs.push_back(a.data());
  argvPtrs.push_back(nullptr);
  for (auto& e : env) envPtrs.push_back(e.data());
  envPtrs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error is created or truncated, so each file holds only that run's output.
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  // A failed spawn leaves pid_ at -1. Wait then returns nullopt at once, and Signal and the
  // destructor do nothing.
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argvPtrs.data(), envPtrs.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
}

LauncherProcess::~LauncherProcess() {
  // SIGKILL followed by waitpid makes sure a still-running child is gone and reaped before the
  // object disappears.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void LauncherProcess::Signal(int signal) const {
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> LauncherProcess::Wait(std::chrono::milliseconds timeout) {
  // Once the child has been reaped, the stored status is returned without calling waitpid again.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its exit code, while death by a signal gives -1 minus the signal
      // number. For example, SIGTERM (15) gives -16, which can never equal an exit code of 0 to
      // 255.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1 - WTERMSIG(raw);
      return status_;
    }
    // Even a zero timeout makes one non-blocking check before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool WaitForContent(const std::string& path, const std::string& needle,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole file is reread on every 10 ms poll. A file that does not exist yet reads as empty,
  // so the wait also covers the file appearing later.
  while (ReadFile(path).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace talmora::launcher::testing
