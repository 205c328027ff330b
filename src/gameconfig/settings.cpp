/*
 * Reads and rewrites the SYSTEM and SERVER keys of the game's config file through the ini module's
 * Get and Set; each write takes the file's bytes and returns new bytes. ReadSettings starts from
 * DefaultSettings and replaces only what parses. ApplySettings checks the size against Resolutions
 * before touching anything, then chains five Set calls, each over the previous result.
 */
#include "gameconfig/settings.h"

#include "core/ascii.h"
#include "gameconfig/ini.h"

namespace talmora::gameconfig {
namespace {

constexpr std::string_view systemSection = "SYSTEM";
constexpr std::string_view relayAddress = "127.77.7.1";
constexpr std::string_view relayGamePort = "5999";

}  // namespace

int64_t getInt(std::string_view bytes, std::string_view section, std::string_view key) {
  const auto value = Get(bytes, section, key);
  // A missing key gives 0, which matches no entry of Resolutions, so ReadSettings keeps the
  // default size.
  if (!value) return 0;
  return core::ParseDecimal(*value).value_or(0);
}

std::optional<bool> getBool(std::string_view bytes, std::string_view section,
                            std::string_view key) {
  const auto value = Get(bytes, section, key);
  // An absent value compares unequal to both strings and falls through to nullopt.
  if (value == "1") return true;
  if (value == "0") return false;
  return std::nullopt;
}

std::string_view boolStr(bool value) { return value ? "1" : "0"; }

bool ValidResolution(int64_t width, int64_t height) {
  for (const Resolution& r : Resolutions) {
    if (r.Width == width && r.Height == height) return true;
  }
  return false;
}

Settings ReadSettings(std::string_view bytes) {
  Settings s = DefaultSettings;
  const int64_t width = getInt(bytes, systemSection, "SCREENWIDTH");
  const int64_t height = getInt(bytes, systemSection, "SCREENHEIGHT");
  // Width and height are checked as a pair: 1024 with 600 matches no entry, so both stay 1024x768.
  // The narrowing casts below run only on a matched pair, which fits in int.
  if (ValidResolution(width, height)) {
    s.Width = static_cast<int>(width);
    s.Height = static_cast<int>(height);
  }
  // Only an Avatar value of exactly "1" selects the classic look; any other present value, such as
  // the "2" that ApplySettings writes, keeps FreshLook true.
  if (const auto avatar = Get(bytes, systemSection, "Avatar")) s.FreshLook = *avatar != "1";
  if (const auto sound = getBool(bytes, systemSection, "SOUND")) s.Sound = *sound;
  return s;
}

core::Expected<std::string> ApplySettings(std::string_view bytes, const Settings& settings) {
  if (!ValidResolution(settings.Width, settings.Height)) {
    return core::Failf("unsupported resolution {}x{}", settings.Width, settings.Height);
  }
  std::string out = Set(bytes, systemSection, "SCREENWIDTH", std::to_string(settings.Width));
  out = Set(out, systemSection, "SCREENHEIGHT", std::to_string(settings.Height));
  out = EnforceWindowed(out);
  out = Set(out, systemSection, "SOUND", boolStr(settings.Sound));
  return Set(out, systemSection, "Avatar", settings.FreshLook ? "2" : "1");
}

std::string EnforceServer(std::string_view bytes) {
  return Set(Set(bytes, "SERVER", "IP", relayAddress), "SERVER", "PORT", relayGamePort);
}

std::string EnforceWindowed(std::string_view bytes) {
  return Set(bytes, systemSection, "ISWINDOWS", "0");
}

}  // namespace talmora::gameconfig
