// Decoding the arguments of a page call: the JSON array the page passed, checked for its
// length and decoded into each parameter's type. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/app.h"

namespace talmora::launcher {

// The rejection of a call with the wrong number of arguments.
inline constexpr std::string_view argumentsMismatch = "function arguments mismatch";

// Each gives the decoded parameters or the text that rejects the call. Object keys match
// fields without regard to case, unknown keys are ignored, and a missing key or null
// leaves the field empty, false or zero.
[[nodiscard]] std::expected<void, std::string> decodeNoArguments(std::string_view argsJSON);
[[nodiscard]] std::expected<std::string, std::string> decodeString(std::string_view argsJSON);
[[nodiscard]] std::expected<app::Settings, std::string> decodeSettings(std::string_view argsJSON);
// A whole number (null for zero); a fraction or a number past 64 bits is refused.
[[nodiscard]] std::expected<int64_t, std::string> decodeInt64(std::string_view argsJSON);

}  // namespace talmora::launcher
