#include "game/tracker.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/process.h"

namespace talmora::game {

struct trackerState {
  std::atomic<int64_t> running{0};  // never negative
  core::Logger log;
};

namespace {

namespace fs = std::filesystem;

core::Expected<fs::path> absolutePath(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return core::Fail(core::OsError("abs", path, ec));
  return absolute.lexically_normal();
}

// Games outlive the window and may outlive the launcher: the waiter is never joined and
// holds only the shared state, never the Tracker.
void startWaiter(std::shared_ptr<trackerState> state, int pid) {
  try {
    std::thread([state, pid] {
      auto status = platform::WaitChild(pid);
      // Counted down before the record, so whoever reads "game exited" sees the lower count.
      state->running.fetch_sub(1);
      const std::string err = status ? status->Text() : status.error().Message();
      state->log.Info("game exited", {{"pid", pid}, {"err", err}});
    }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter the end would never be seen; an uncounted game at least cannot keep
    // a hidden launcher alive for ever.
    state->running.fetch_sub(1);
    state->log.Error("cannot watch the game", {{"pid", pid}, {"err", e.what()}});
  }
}

}  // namespace

Tracker::Tracker(core::Logger log, std::vector<std::string> env)
    : state(std::make_shared<trackerState>()), env(std::move(env)) {
  state->log = std::move(log);
}

core::Expected<int> Tracker::Start(const std::string& path, const std::vector<std::string>& args) {
  auto absolute = absolutePath(path);
  if (!absolute) return core::Fail(absolute.error());
  platform::SpawnOptions options;
  options.Program = absolute->string();
  options.Args = args;
  options.WorkDir = absolute->parent_path().string();
  options.Env = env;
  // A game outlives the console it was started from: a Ctrl-C or hang-up there is the
  // launcher's to handle, never the game's.
  options.Session = platform::Session::New;
  auto pid = platform::Spawn(options);
  if (!pid) return core::Fail(pid.error());

  state->running.fetch_add(1);
  state->log.Info("game started", {{"path", options.Program}, {"pid", *pid}});
  startWaiter(state, *pid);
  return *pid;
}

int64_t Tracker::Running() const { return state->running.load(); }

bool Tracker::WaitNone(const core::Context& ctx) const {
  while (state->running.load() != 0) {
    if (ctx.WaitFor(pollInterval)) return false;
  }
  return true;
}

}  // namespace talmora::game
