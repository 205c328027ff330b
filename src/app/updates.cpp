#include "app/updates.h"

#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>
#include <utility>

#include "core/thread_start.h"

namespace talmora::app {
namespace {

// The final phase of a run that failed, with its permissions and message.
void classify(const core::Error& err, UpdateState& st) {
  if (core::Is(err, patcher::ErrNotConfigured)) {
    st.Phase = "notconfigured";
    st.CanPlay = true;
    st.Error = "Updates not configured";
  } else if (core::Is(err, patcher::ErrUnreachable) || core::Is(err, core::ErrDeadlineExceeded)) {
    st.Phase = "offline";
    st.CanPlay = true;
    st.CanRetry = true;
    st.Error = "Could not check for updates";
  } else if (core::Is(err, patcher::ErrInvalidManifest) || core::Is(err, patcher::ErrRollback) ||
             core::Is(err, patcher::ErrCorrupt)) {
    st.Phase = "invalid";
    st.CanRetry = true;
    st.Error = "Update rejected: " + err.Message();
  } else {
    st.Phase = "failed";
    st.CanRetry = true;
    st.Error = "Update failed: " + err.Message();
  }
}

}  // namespace

nlohmann::ordered_json UpdateState::ToJson() const {
  nlohmann::ordered_json j;
  j["phase"] = Phase;
  j["build"] = Build;
  j["verifying"] = Verifying;
  j["package"] = Package;
  j["filesDone"] = FilesDone;
  j["filesTotal"] = FilesTotal;
  j["bytesDone"] = BytesDone;
  j["bytesTotal"] = BytesTotal;
  j["current"] = Current;
  if (!Error.empty()) j["error"] = Error;
  j["canPlay"] = CanPlay;
  j["canRetry"] = CanRetry;
  return j;
}

std::shared_ptr<Updates> Updates::NewUpdates(std::shared_ptr<UpdateRunner> runner, core::Logger log,
                                             std::function<void()> onRestart) {
  std::shared_ptr<Updates> u(new Updates());
  u->Runner = std::move(runner);
  u->Log = std::move(log);
  u->OnRestart = std::move(onRestart);
  u->st.Phase = "idle";
  return u;
}

bool Updates::Start(const core::Context& ctx) {
  // Pause ends the run through a context of its own; the caller's still ends it too.
  auto [runCtx, cancel] = core::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    if (running || st.Phase == "restarting") {
      cancel();
      return false;
    }
    running = true;
    UpdateState fresh;
    fresh.Build = st.Build;
    fresh.Phase = "checking";
    st = std::move(fresh);
    enginePhase.clear();
    pausing = false;
    cancelRun = cancel;
  }
  {
    std::lock_guard lock(wgMu);
    ++wg;
  }
  // The task keeps the session alive; it is not joined (Wait observes it through wg).
  auto task = core::StartThread([self = shared_from_this(), ctx = runCtx, cancel = cancel] {
    // The task's own reference keeps the session alive while Run may report; a runner
    // that keeps the callback afterwards must not hold the session alive through it.
    Updates* session = self.get();
    patcher::Result result;
    std::optional<core::Error> err;
    try {
      std::tie(result, err) =
          self->Runner->Run(ctx, [session](const patcher::Progress& p) { session->progress(p); });
    } catch (const std::exception& e) {
      // Whatever a runner throws ends this run, not the launcher.
      err = core::Error::New(e.what());
    }
    self->finish(result, err);
    cancel();  // releases the run's context from the caller's
    self->runEnded();
  });
  if (!task) {
    // No run started: the failure is shown like a run's, so the page offers a retry
    // instead of staying at "checking".
    finish({}, task.error());
    runEnded();
    return false;
  }
  task->detach();
  return true;
}

void Updates::runEnded() {
  std::lock_guard lock(wgMu);
  if (--wg == 0) wgDone.notify_all();
}

bool Updates::Pause() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu);
    const bool transferring = enginePhase == "downloading" || enginePhase == "package-download";
    if (!running || pausing || st.Phase != "updating" || !transferring) return false;
    pausing = true;
    cancel = cancelRun;
  }
  // Outside the lock: cancelling wakes the transfers, and their last reports take it.
  cancel();
  return true;
}

UpdateState Updates::State() const {
  std::lock_guard lock(mu);
  return st;
}

bool Updates::CanPlay() const {
  std::lock_guard lock(mu);
  return st.CanPlay;
}

void Updates::Wait() const {
  std::unique_lock lock(wgMu);
  wgDone.wait(lock, [this] { return wg == 0; });
}

void Updates::progress(const patcher::Progress& p) {
  std::lock_guard lock(mu);
  st.Phase = "updating";
  enginePhase = p.Phase;
  st.Verifying = p.Phase == "verifying";
  if (p.Phase == "package-download") {
    st.Package = "download";
  } else if (p.Phase == "package-install") {
    st.Package = "install";
  } else {
    st.Package.clear();
  }
  st.FilesDone = p.FilesDone;
  st.FilesTotal = p.FilesTotal;
  st.BytesDone = p.BytesDone;
  st.BytesTotal = p.BytesTotal;
  st.Current = p.Current;
}

void Updates::finish(const patcher::Result& result, const std::optional<core::Error>& err) {
  bool restart = false;
  {
    std::lock_guard lock(mu);
    UpdateState fresh;
    fresh.Build = result.Build;
    if (!err) {
      if (result.RestartRequired) {
        fresh.Phase = "restarting";
      } else {
        fresh.Phase = "uptodate";
        fresh.CanPlay = true;
      }
      Log.Info("update finished",
               {{"phase", fresh.Phase}, {"build", result.Build}, {"files", result.FilesUpdated}});
    } else if (pausing) {
      // What a cancelled run leaves on disk is what the next run resumes from.
      fresh.Phase = "paused";
      fresh.CanRetry = true;
      Log.Info("update paused", {{"phase", fresh.Phase}, {"err", *err}});
    } else {
      classify(*err, fresh);
      Log.Warn("update did not complete", {{"phase", fresh.Phase}, {"err", *err}});
    }
    restart = fresh.Phase == "restarting";
    st = std::move(fresh);
    running = false;
    pausing = false;
    cancelRun = nullptr;
  }
  if (restart && OnRestart) OnRestart();
}

}  // namespace talmora::app
