/*
 * Reads and writes the launcher's preferences as one JSON object at a fixed path under the game
 * folder. Load and Save both start from readObject, which turns a file that cannot be read or
 * parsed, or that holds no object, into an empty object. Save then sets downloadLimit on that
 * object and writes the whole document back, so other keys survive.
 */
#include "app/preferences.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"

namespace talmora::app {
namespace {

// A few keys; anything near this size is not ours.
constexpr size_t maxPreferencesBytes = 64 * 1024;

constexpr std::string_view downloadLimitKey = "downloadLimit";

// The object in the file, or an empty one.
nlohmann::json readObject(const std::string& gameDir) {
  auto bytes = core::ReadFile(preferencesPath(gameDir), maxPreferencesBytes);
  if (!bytes) return nlohmann::json::object();
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so becomes
  // {}.
  auto doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

std::string preferencesPath(const std::string& gameDir) {
  return (std::filesystem::path(gameDir) / ".talmora" / "preferences.json").string();
}

Preferences LoadPreferences(const std::string& gameDir) {
  const nlohmann::json doc = readObject(gameDir);
  Preferences prefs;
  if (auto it = doc.find(downloadLimitKey);
      it != doc.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
    prefs.DownloadLimit = it->get<int64_t>();
  }
  return prefs;
}

core::Status SavePreferences(const std::string& gameDir, const Preferences& prefs) {
  nlohmann::json doc = readObject(gameDir);
  doc[downloadLimitKey] = prefs.DownloadLimit;
  // The whole document is replaced through WriteFileAtomic rather than edited in place.
  return core::WriteFileAtomic(preferencesPath(gameDir), doc.dump());
}

}  // namespace talmora::app
