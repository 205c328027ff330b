// Child processes: start, wait, and wait for someone else's process. Safe from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace talmora::platform {

// Session::New starts the child in a session of its own (setsid): a Ctrl-C or a hang-up
// of the terminal we were started from does not reach it, and it outlives that terminal.
enum class Session { Inherit, New };

struct SpawnOptions {
  std::string Program;            // path of the executable; also the child's first argument
  std::vector<std::string> Args;  // arguments after the first
  std::string WorkDir;            // the child's working folder; empty keeps ours
  std::vector<std::string> Env;   // "NAME=value" entries that win over inherited ones
  platform::Session Session = platform::Session::Inherit;
};

// Starts the program directly (never through a shell) with its standard streams on
// /dev/null and no other descriptor of ours. Gives the child's process id. The caller
// must reap it with WaitChild.
[[nodiscard]] core::Expected<int> Spawn(const SpawnOptions& options);

struct ExitStatus {
  bool Signaled = false;
  int Code = 0;    // exit code when not signaled
  int Signal = 0;  // signal number when signaled
  // "<nil>" for code 0, "exit status N", or "signal: NAME".
  [[nodiscard]] std::string Text() const;
};

// Sets environment entries that are meant for this process and for the helper processes
// its libraries start (the web engine's), each only where the user has not set that name.
// Spawn leaves the entries set here out of every child's environment, so a game or browser
// we start never inherits them. Call before the process starts its first thread: setenv
// races with every getenv.
void SetOwnEnvironment(std::initializer_list<std::pair<const char*, const char*>> entries);

// Blocks until the child ends and reaps it.
[[nodiscard]] core::Expected<ExitStatus> WaitChild(int pid);

// Waits up to `timeout` for any process (not only a child) to end; returns at once when
// it is gone or cannot be watched. The outcome is not reported.
void WaitForProcessExit(int pid, std::chrono::milliseconds timeout);

[[nodiscard]] int CurrentProcessId();

// Marks a descriptor that a library opened (a socket) close-on-exec, so that no child
// started later inherits it.
[[nodiscard]] core::Status SetCloseOnExec(int fd);

}  // namespace talmora::platform
