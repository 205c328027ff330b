// The progress counter of one engine phase. Worker threads call bytes/fileDone
// concurrently; reports reach the ProgressFunc one at a time, in the order of the changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "patcher/updater.h"

namespace talmora::patcher {

class tracker {
 public:
  // Reports the phase with both done-counters at 0 at once, when `fn` is present.
  tracker(std::string phase, int filesTotal, int64_t bytesTotal, ProgressFunc fn);

  // Adds `delta` (may be negative) to BytesDone, sets Current (also when empty), reports.
  void bytes(int64_t delta, std::string_view current);
  // Adds one to FilesDone, sets Current, reports.
  void fileDone(std::string_view current);
  // fileDone for each of `names` in turn, under one taking of the lock: workers that finish
  // many files at once would otherwise queue on it for every file.
  void filesDone(std::span<const std::string_view> names);
  [[nodiscard]] Progress snapshot() const;

 private:
  void emit() const;  // with mu held

  // Guards p and serialises the calls of fn.
  mutable std::mutex mu;
  Progress p;
  ProgressFunc fn;
};

}  // namespace talmora::patcher
