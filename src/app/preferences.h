// The player's choices about the launcher itself (not the game's settings, which live in
// config.ini): kept in <game>/.talmora/preferences.json beside the engine's state.json.
// Pure file access; safe from any thread for distinct game folders.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmora::app {

struct Preferences {
  int64_t DownloadLimit = 0;  // bytes per second for all downloads together; 0: no limit

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// <game>/.talmora/preferences.json
[[nodiscard]] std::string preferencesPath(const std::string& gameDir);
// What the file holds; the defaults when it is missing, damaged or of another shape, and
// for a value out of range, so a bad file never stops the launcher.
[[nodiscard]] Preferences LoadPreferences(const std::string& gameDir);
// Replaces the file whole ({"downloadLimit":N}); keys written by other versions are kept.
[[nodiscard]] core::Status SavePreferences(const std::string& gameDir, const Preferences& prefs);

}  // namespace talmora::app
