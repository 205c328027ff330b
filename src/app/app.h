// The launcher façade: the one object the page's script functions reach. State,
// UpdateState, CheckUpdates, PauseUpdate, Play, SaveSettings, SetDownloadLimit and OpenLink
// are called on the window's thread, one at a time; WaitUntilDone runs on the hidden-window
// waiter's thread and reads only the game and relay counters. App keeps no state of its own: every
// answer is read afresh from config.ini, the update session, the tracker and the poller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/links.h"
#include "app/relay_host.h"
#include "app/updates.h"
#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"
#include "game/tracker.h"
#include "gameconfig/settings.h"
#include "patcher/updater.h"
#include "relay/active.h"
#include "status/poller.h"

namespace talmora::app {

// The reply to every page action. `Error` is a sentence for the player.
struct Result {
  bool OK = false;
  std::string Error;
};

// The player's game settings as the page shows and sends them.
struct Settings {
  std::string Resolution;  // "<width>x<height>", e.g. "1024x768"
  bool Sound = false;
  bool FreshLook = false;  // false selects the classic look
};

// What the page polls: the game folder, the server status, the running games, the settings
// in config.ini, the supported sizes and which links have an address.
struct State {
  std::string GameDir;
  std::string Server;  // "checking", "online" or "offline"
  int64_t Running = 0;
  app::Settings Settings;
  std::vector<std::string> Resolutions;
  std::map<std::string, bool> Links;
  int64_t DownloadLimit = 0;  // bytes per second; 0: no limit
};

class App {
 public:
  // Set once by start-up and not changed afterwards.
  std::string GameDir;  // absolute
  core::Logger Log;
  std::shared_ptr<game::Tracker> Games;
  std::shared_ptr<RelayEnsurer> Relay;
  std::shared_ptr<status::Poller> Status;
  app::Links Links;
  std::shared_ptr<app::Updates> Updates;  // may be absent: Play is then not gated
  // The engine's download limit, which the player sets while the launcher runs; may be
  // absent (no limit can then be set).
  std::shared_ptr<patcher::RateLimit> Limit;
  // Opens an address in the player's browser.
  std::function<core::Status(const std::string&)> Open;

  // Never fails: an unreadable config.ini reads as the default settings, an unknown server
  // status as "checking".
  [[nodiscard]] app::State State() const;
  // The session's snapshot; without a session, "idle" with play allowed.
  [[nodiscard]] app::UpdateState UpdateState() const;
  // Asks the session for a new check. OK even when none began because one is running.
  [[nodiscard]] Result CheckUpdates(const core::Context& ctx);
  // Pauses the update while it downloads; Start (CheckUpdates) resumes it from the bytes
  // on disk.
  [[nodiscard]] Result PauseUpdate();
  // Keeps the player's limit in preferences.json and applies it at once, also to a run
  // that is going; 0 removes the limit. Nothing changes when it cannot be saved.
  [[nodiscard]] Result SetDownloadLimit(int64_t bytesPerSecond);
  // Checks that play is allowed and the game is there, points config.ini at the local
  // relay, makes sure the relay runs and starts the game. Nothing done before a failing
  // step is undone.
  [[nodiscard]] Result Play();
  // Writes the player's settings into config.ini.
  [[nodiscard]] Result SaveSettings(const app::Settings& settings);
  // Opens the named community link in the browser.
  [[nodiscard]] Result OpenLink(const std::string& name);
  // True once no game runs and then `active` has stayed at zero for `idle`; false when
  // `ctx` ends first.
  [[nodiscard]] bool WaitUntilDone(const core::Context& ctx, const relay::Active& active,
                                   std::chrono::nanoseconds idle) const;

 private:
  [[nodiscard]] std::string configPath() const;
  [[nodiscard]] std::string exePath() const;
  // Logs "<step> failed" at ERROR with the error and answers with its text.
  [[nodiscard]] Result fail(std::string_view step, const core::Error& err) const;
};

// The records as the page reads them, keys in the order shown:
//   {"ok":..[,"error":..]}  (no "error" when it is empty)
//   {"gameDir":..,"server":..,"running":..,"settings":{"resolution":..,"sound":..,
//    "freshLook":..},"resolutions":[..],"links":{..},"downloadLimit":..}
// Invalid UTF-8 in a text (a folder name, say) is written as U+FFFD.
[[nodiscard]] std::string ToJSON(const Result& result);
[[nodiscard]] std::string ToJSON(const app::State& state);
[[nodiscard]] std::string ToJSON(const app::UpdateState& state);

// Internal to this module and its tests.

// The width and height of "<width>x<height>" (cut at the first lower-case x; each part a
// decimal integer with an optional sign and leading zeros, no blanks) when that size is
// supported; nothing otherwise.
[[nodiscard]] std::optional<gameconfig::Resolution> parseResolution(std::string_view text);
// "<width>x<height>" in decimal.
[[nodiscard]] std::string resolutionString(int width, int height);

}  // namespace talmora::app
