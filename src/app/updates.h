// The update session: runs the update engine in the background, one run at a time, and
// keeps a snapshot of its progress and outcome for the page. State, CanPlay, Start and
// Pause may be called from any thread; progress reports arrive on the engine's threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app/update_runner.h"
#include "core/context.h"
#include "core/logger.h"

namespace talmora::app {

// The snapshot the page reads through getUpdateState.
struct UpdateState {
  std::string Phase;  // idle, checking, updating, paused, uptodate, restarting,
                      // notconfigured, offline, invalid, failed
  int64_t Build = 0;
  bool Verifying = false;
  std::string Package;  // "download", "install" or empty
  int FilesDone = 0;
  int FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  std::string Current;
  std::string Error;  // message for the player; left out of the JSON when empty
  bool CanPlay = false;
  bool CanRetry = false;

  // {"phase":..,"build":..,"verifying":..,"package":..,"filesDone":..,"filesTotal":..,
  //  "bytesDone":..,"bytesTotal":..,"current":..,["error":..,]"canPlay":..,"canRetry":..}
  [[nodiscard]] nlohmann::ordered_json ToJson() const;

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

class Updates : public std::enable_shared_from_this<Updates> {
 public:
  // A session in the phase "idle"; starts nothing. `onRestart` may be empty.
  [[nodiscard]] static std::shared_ptr<Updates> NewUpdates(std::shared_ptr<UpdateRunner> runner,
                                                           core::Logger log,
                                                           std::function<void()> onRestart);

  // Starts a background run with `ctx` unless one is running or the phase is
  // "restarting"; true when a run was started. When its thread cannot start, the session
  // ends in "failed" at once, with the retry offered, and gives false.
  bool Start(const core::Context& ctx);
  // Stops the run while it transfers bytes (file downloads or the package download): the
  // run is cancelled, keeps what it has on disk and ends in "paused", from which Start
  // resumes it. False, changing nothing, when no run is transferring.
  bool Pause();
  [[nodiscard]] UpdateState State() const;
  [[nodiscard]] bool CanPlay() const;
  // Blocks until every run that Start began has ended.
  void Wait() const;

  // Set by NewUpdates and not changed afterwards.
  std::shared_ptr<UpdateRunner> Runner;
  core::Logger Log;
  std::function<void()> OnRestart;

 private:
  Updates() = default;
  void progress(const patcher::Progress& p);
  void finish(const patcher::Result& result, const std::optional<core::Error>& err);
  // Counts a background run as ended for Wait.
  void runEnded();

  // Guards st, running, enginePhase, cancelRun and pausing.
  mutable std::mutex mu;
  UpdateState st;
  bool running = false;
  std::string enginePhase;     // the phase of the latest progress report
  core::CancelFunc cancelRun;  // cancels the current run
  bool pausing = false;        // the current run was paused

  // Counts background runs that have started and not ended.
  mutable std::mutex wgMu;
  mutable std::condition_variable wgDone;
  int wg = 0;
};

}  // namespace talmora::app
