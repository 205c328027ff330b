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
      : progress_(progress),
        snapshot_{.Phase = std::move(phase), .FilesTotal = files, .BytesTotal = bytes} {
    report();
  }

  void FileDone(int64_t bytes) {
    std::lock_guard lock(mu_);
    ++snapshot_.FilesDone;
    snapshot_.BytesDone += bytes;
    if (progress_) progress_(snapshot_);
  }

 private:
  void report() {
    std::lock_guard lock(mu_);
    if (progress_) progress_(snapshot_);
  }

  const ProgressFunc& progress_;
  std::mutex mu_;  // guards snapshot_ and orders the calls of progress_
  tools::ProgressSnapshot snapshot_;
};

}  // namespace talmora::publish
