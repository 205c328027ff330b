// The player's display settings and the launcher's fixed keys in the game's config.ini.
// Pure functions over the file's bytes; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::gameconfig {

struct Settings {
  int Width = 1024;
  int Height = 768;
  bool Sound = true;
  bool FreshLook = true;  // the game's newer look; false selects the classic one
  bool operator==(const Settings&) const = default;
};

struct Resolution {
  int Width;
  int Height;
};

// Every screen size the game supports, in the order the page lists them.
inline constexpr std::array<Resolution, 2> Resolutions{{{800, 600}, {1024, 768}}};

// What a file without the keys (or without a file) reads as.
inline constexpr Settings DefaultSettings{1024, 768, true, true};

// True when the pair is one of `Resolutions`. Wide integers, so that a huge number in the
// file cannot wrap onto a supported one.
[[nodiscard]] bool ValidResolution(int64_t width, int64_t height);

// The settings in the file; anything missing or unreadable takes its default, and an
// unsupported width and height pair falls back as a whole.
[[nodiscard]] Settings ReadSettings(std::string_view bytes);

// Writes the five SYSTEM keys of `settings` (window mode included). Fails with
// "unsupported resolution WxH" and gives no bytes for a size outside `Resolutions`.
[[nodiscard]] core::Expected<std::string> ApplySettings(std::string_view bytes,
                                                        const Settings& settings);

// Points the game at the local relay: SERVER IP=127.77.7.1 and PORT=5999.
[[nodiscard]] std::string EnforceServer(std::string_view bytes);

// Sets SYSTEM ISWINDOWS=0, the window mode the launcher starts the game in.
[[nodiscard]] std::string EnforceWindowed(std::string_view bytes);

// Internal to this module and its tests.

// A decimal integer with an optional sign; 0 when the key is missing or does not parse.
[[nodiscard]] int64_t getInt(std::string_view bytes, std::string_view section,
                             std::string_view key);
// Only exactly "0" and "1" count; any other value reads as absent.
[[nodiscard]] std::optional<bool> getBool(std::string_view bytes, std::string_view section,
                                          std::string_view key);
[[nodiscard]] std::string_view boolStr(bool value);

}  // namespace talmora::gameconfig
