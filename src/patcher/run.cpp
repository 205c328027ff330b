// FIXME: the update run proper replaces this file; until then only its first step exists.
#include "patcher/updater.h"

namespace talmora::patcher {

std::pair<Result, std::optional<core::Error>> Updater::Run(const core::Context& ctx,
                                                           const ProgressFunc& progress) const {
  (void)ctx;
  (void)progress;
  // Step 1: without a 32-byte key nothing is attempted, no request and no file access.
  if (PubKey.size() != 32) return {Result{}, ErrNotConfigured};
  return {Result{}, core::Error::New("update engine not built yet")};
}

}  // namespace talmora::patcher
