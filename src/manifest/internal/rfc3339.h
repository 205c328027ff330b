// Date-and-time text check for the documents' `created` field. Pure; any thread.
#pragma once

#include <string_view>

#include "core/error.h"

namespace talmora::manifest {

// Accepts "YYYY-MM-DDTHH:MM:SS", an optional "." with one or more digits, and "Z" or a
// signed "hh:mm" offset; every field is range-checked (a leap second 60 is refused).
[[nodiscard]] core::Status checkRfc3339(std::string_view text);

}  // namespace talmora::manifest
