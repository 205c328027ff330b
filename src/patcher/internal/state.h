// The installed build, recorded in state.json at the end of a fully successful run.
// `InstalledBuild` is declared with Updater. Safe from any thread; one writer at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::patcher {

using sysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// <game>/.talmora/state.json
[[nodiscard]] std::string statePath(const Updater& u);

// Records `build` as applied now, replacing state.json whole.
[[nodiscard]] core::Status saveState(const Updater& u, int64_t build);

// UTC as RFC 3339 with up to nine fraction digits, trailing zeros dropped, and "Z":
// "2024-05-01T12:00:00.25Z".
[[nodiscard]] std::string formatTime(sysTime t);
// A strict RFC 3339 date and time (zone "Z" or a signed hours:minutes offset); nullopt for
// anything else, impossible dates and times included.
[[nodiscard]] std::optional<sysTime> parseTime(std::string_view text);

}  // namespace talmora::patcher
