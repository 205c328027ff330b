#include "launcher/relaunch.h"

#include <thread>

#include "platform/process.h"

namespace talmora::launcher {
namespace {

// Written once by main before any other thread exists; read-only afterwards.
std::vector<std::string>& commandLine() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void rememberCommandLine(int argc, char** argv) {
  commandLine().assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::vector<std::string> relaunchArgs(std::span<const std::string> current, int pid,
                                      const std::string& gameDir) {
  std::vector<std::string> out;
  for (size_t i = 0; i < current.size(); ++i) {
    const std::string& arg = current[i];
    if (arg.starts_with("-restarted-from")) {
      if (arg.find('=') == std::string::npos) ++i;  // its value was the next argument
      continue;
    }
    if (arg == "-game-dir" || arg == "--game-dir") {
      out.push_back(arg);
      if (i + 1 < current.size()) {
        out.push_back(gameDir);
        ++i;
      }
      continue;
    }
    if (arg.starts_with("-game-dir=") || arg.starts_with("--game-dir=")) {
      out.push_back(arg.substr(0, arg.find('=') + 1) + gameDir);
      continue;
    }
    out.push_back(arg);
  }
  out.push_back("-restarted-from=" + std::to_string(pid));
  return out;
}

core::Status relaunch(const std::string& exe, const std::string& gameDir) {
  auto pid = platform::Spawn({.Program = exe,
                              .Args = relaunchArgs(commandLine(), platform::CurrentProcessId(), gameDir),
                              .WorkDir = gameDir,
                              .Session = platform::Session::New});
  if (!pid) return core::Fail(pid.error());
  // Not waited for; reaped in the background should it end before this process does.
  std::thread([child = *pid] { (void)platform::WaitChild(child); }).detach();
  return {};
}

}  // namespace talmora::launcher
