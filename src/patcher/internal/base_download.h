// Fetching the base package into baseZipPath: parallel range segments that resume across
// runs through a resume record, or one stream when the server has no ranges. Runs on the
// update run's thread; every thread it starts has ended when it returns.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/server_access.h"
#include "patcher/tracker.h"
#include "patcher/updater.h"
#include "platform/positional_file.h"

namespace talmora::patcher {

inline constexpr int defaultBaseSegments = 8;
inline constexpr size_t copyBufSize = 256 * 1024;

// Segment i of n over `size` bytes: [first, end).
[[nodiscard]] std::pair<int64_t, int64_t> segBounds(int64_t size, int64_t segLen, int i);
// BaseSegments (8 when below 1), never more than the package's bytes.
[[nodiscard]] int segmentCount(const Updater& u, int64_t size);

// Leaves a file of exactly the package's size at baseZipPath; its digest is checked later.
// A package that an earlier run fetched whole (base.zip.complete names it) is not fetched
// again.
[[nodiscard]] core::Status downloadBase(const Updater& u, const core::Context& ctx,
                                        const manifest::Base& base, const ProgressFunc& progress);
// Whether the server answers byte ranges for the package (and agrees on its size).
[[nodiscard]] core::Expected<bool> probeRange(const Updater& u, const core::Context& ctx,
                                              const manifest::Base& base);

// The state of one download.
class baseDL {
 public:
  baseDL(const Updater& u, const manifest::Base& info, platform::PositionalFile& f, tracker& trk,
         int segmentCount);

  [[nodiscard]] core::Status segments(const core::Context& ctx);
  [[nodiscard]] core::Status segment(const core::Context& ctx, int i);
  [[nodiscard]] attemptResult segmentAttempt(const core::Context& ctx, int i, int64_t off,
                                             int64_t end);
  [[nodiscard]] core::Status stream(const core::Context& ctx);
  // Fills done from the resume record when every test passes; else leaves it at zero.
  void loadProgress();
  // Writes the resume record; errors are ignored.
  void save();
  void add(int i, int64_t n);
  [[nodiscard]] int64_t doneOf(int i) const;
  [[nodiscard]] int64_t doneTotal() const;
  void resetDone();

 private:
  const Updater& u;
  const manifest::Base& info;
  platform::PositionalFile& f;
  tracker& trk;
  int n;
  int64_t segLen;
  // Guards done; no other lock is taken while it is held.
  mutable std::mutex mu;
  std::vector<int64_t> done;
};

}  // namespace talmora::patcher
