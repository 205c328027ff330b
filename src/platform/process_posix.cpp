/*
 * Starts children with posix_spawn. Spawn builds the file actions, the signal attributes, argv and
 * an environment from mergedEnvironment; WaitChild then reaps the child, and ExitStatus::Text
 * describes the outcome. SetOwnEnvironment records in ownNames the names it set, and
 * mergedEnvironment leaves those names out of every child spawned afterwards. WaitForProcessExit
 * watches any process through a pidfd, or by probing with kill where a pidfd cannot be had.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace talmora::platform {
namespace {

// Written only before the first thread starts (SetOwnEnvironment), read-only after.
std::vector<std::string>& ownNames() {
  static std::vector<std::string> names;
  return names;
}

// The environment to give a child: ours without the entries meant for us alone, with
// `extra` entries replacing same-named ones.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto add = [&](const std::string& entry) {
    // An entry without '=' is keyed by its whole text.
    const std::string name = entry.substr(0, entry.find('='));
    // A later entry of a known name replaces the value but keeps the name's first position: with
    // PATH=/a in environ and PATH=/b in extra, the child gets PATH=/b where PATH stood.
    if (!byName.contains(name)) order.push_back(name);
    byName[name] = entry;
  };
  const std::vector<std::string>& own = ownNames();
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(own.begin(), own.end(), name) == own.end()) add(std::string(entry));
  }
  for (const std::string& entry : extra) add(entry);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const std::string& name : order) out.push_back(byName[name]);
  return out;
}

// The pointers point into the strings, so `strings` must stay alive and unchanged until
// posix_spawn has used them; the trailing null ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child gets its standard streams and nothing else: a descriptor a library opened
// without close-on-exec (a listener, a download) must not outlive us in a game or browser.
void closeTheRest(posix_spawn_file_actions_t& actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  // Without closefrom the descriptors open now are listed here, in the parent: the child
  // of posix_spawn may share our memory (vfork) and must not allocate or read folders.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    // "." and ".." parse as 0 and are skipped by the fd > 2 test, as is the descriptor of the
    // listing itself.
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != own) posix_spawn_file_actions_addclose(&actions, fd);
  }
  closedir(dir);
#endif
}

}  // namespace

core::Status SetCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  // The descriptor's existing flags are kept; only FD_CLOEXEC is added.
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return core::Fail(core::SystemError("fcntl", std::error_code(errno, std::generic_category())));
  }
  return {};
}

core::Expected<int> Spawn(const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  closeTheRest(actions);
  if (!options.WorkDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.WorkDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default action, whatever this
  // process blocks or ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.Session == Session::New) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv{options.Program};
  argv.insert(argv.end(), options.Args.begin(), options.Args.end());
  std::vector<std::string> env = mergedEnvironment(options.Env);
  auto argvPtrs = pointers(argv);
  auto envPtrs = pointers(env);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so Program must be a path; it returns an error number rather
  // than setting errno.
  const int rc =
      posix_spawn(&pid, options.Program.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Fail(core::OsError("fork/exec", options.Program, rc));
  return pid;
}

std::string ExitStatus::Text() const {
  if (Signaled) {
    // The system's description, lower-cased like other error texts: "signal: killed".
    std::string name = strsignal(Signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (Code == 0) return "<nil>";
  // Codes outside 0 to 65535 are shown in hexadecimal: -1 prints as exit status 0xffffffff.
  if (Code >= 65536 || Code < 0)
    return fmt::format("exit status {:#x}", static_cast<unsigned>(Code));
  return fmt::format("exit status {}", Code);
}

void SetOwnEnvironment(std::initializer_list<std::pair<const char*, const char*>> entries) {
  for (const auto& [name, value] : entries) {
    if (std::getenv(name) != nullptr) continue;  // the user's choice stands, and passes on
    // A name is recorded only when setenv succeeds, so a name that failed to be set is not
    // filtered from children.
    if (::setenv(name, value, 0) == 0) ownNames().emplace_back(name);
  }
}

core::Expected<ExitStatus> WaitChild(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return core::Fail(
          core::SystemError("waitpid", std::error_code(errno, std::generic_category())));
  }
  ExitStatus out;
  if (WIFSIGNALED(status)) {
    out.Signaled = true;
    out.Signal = WTERMSIG(status);
  } else {
    // With no options waitpid reports only termination, so a child that did not die by a signal
    // exited normally.
    out.Code = WEXITSTATUS(status);
  }
  return out;
}

void WaitForProcessExit(int pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // The pidfd becomes readable when the process ends; poll is retried on EINTR with the time
      // still left.
      int rc = poll(&p, 1, static_cast<int>(left.count()));
      if (rc >= 0 || errno != EINTR) break;
    }
    close(fd);
    return;
  }
  // ESRCH from pidfd_open means the process is already gone.
  if (errno == ESRCH) return;
  // No pidfd support: poll for the process's disappearance.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // kill with signal 0 only checks that the process exists; EPERM means it exists but belongs to
  // another user, so waiting goes on, checked every 50 ms.
  while (kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace talmora::platform
