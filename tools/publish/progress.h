// How the publisher's long steps report progress, and the counter that makes the reports
// of one step from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "tools/progress_line.h"

namespace talmora::publish {

// Called from any thread, one call at a time.
using ProgressFunc = std::function<void(const tools::ProgressSnapshot&)>;

// Counts finished files of one step and reports each count, in order, under its lock.
// Safe from any thread.
class PhaseCounter {
 public:
  PhaseCounter(const ProgressFunc& progress, std::string phase, int64_t files, int64_t bytes)
      : progress(progress),
        snapshot{.Phase = std::move(phase), .FilesTotal = files, .BytesTotal = bytes} {
    report();
  }

  void FileDone(int64_t bytes) {
    std::lock_guard lock(mu);
    ++snapshot.FilesDone;
    snapshot.BytesDone += bytes;
    if (progress) progress(snapshot);
  }

 private:
  void report() {
    std::lock_guard lock(mu);
    if (progress) progress(snapshot);
  }

  const ProgressFunc& progress;
  std::mutex mu;  // guards snapshot and orders the calls of progress
  tools::ProgressSnapshot snapshot;
};

}  // namespace talmora::publish
