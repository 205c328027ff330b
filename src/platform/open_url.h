// Opening a web address in the player's browser. Safe from any thread; does not wait for
// the browser.
#pragma once

#include <string_view>

#include "core/error.h"

namespace talmora::platform {

// True when `address` begins with "https://" or "http://" (exact bytes, case-sensitive).
[[nodiscard]] bool isWebURL(std::string_view address);

// Refuses anything but a web address ("refusing to open non-web URL"), then starts
// xdg-open with the address as its one argument, never through a shell. A failure to
// start it gives "cannot open the browser". The helper is reaped in the background.
[[nodiscard]] core::Status OpenURL(std::string_view address);

}  // namespace talmora::platform
