// One launcher per user session. Safe from any thread; normally called once at start-up.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"

namespace talmora::platform {

struct SingleInstance {
  bool Acquired = false;
  std::optional<core::Error> Err;  // set only when the check itself failed
};

// Takes the per-user instance lock named `name` ("Local\TalmoraLauncher"): an exclusive,
// non-blocking flock on a lock file in $XDG_RUNTIME_DIR, else in a folder of this user's
// own in the temp folder ("talmora-<uid>", created 0700; one that belongs to someone else
// or that others may write to is refused with an error, as another user could hold the
// lock there). The file stays open, close-on-exec, until the process ends,
// so the lock lives exactly as long as the process and a started child does not inherit
// it. Held by another process: {false, none}. Any other failure: {false, the error}.
[[nodiscard]] SingleInstance AcquireSingleInstance(std::string_view name);

// The lock file that AcquireSingleInstance uses for `name`; exposed for tests.
[[nodiscard]] std::string singleInstancePath(std::string_view name);

}  // namespace talmora::platform
