/*
 * Implements the launcher façade's page actions and the JSON replies the page reads. Each action
 * first checks the collaborators it needs (update session, tracker, relay host, status poller,
 * download limit, browser opener) and treats an absent one as a default or a failure. Every
 * failure goes through fail, which logs it and turns it into a Result carrying the error's text.
 * Play runs its steps in a fixed order: update gate, executable check, config.ini rewrite, relay,
 * game start. The ToJSON overloads serialise Result, State and UpdateState through dump, keeping
 * keys in insertion order.
 */
#include "app/app.h"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/preferences.h"
#include "core/ascii.h"
#include "core/text.h"
#include "gameconfig/config_file.h"
#include "platform/file_status.h"

namespace talmora::app {
namespace {

constexpr std::string_view configName = "config.ini";
constexpr std::string_view gameExeName = "Talmora.exe";
// A terabyte a second: far past any link, and still exact as a number in the page.
constexpr int64_t maxDownloadLimit = int64_t{1} << 40;

// The page shows whatever ends up in the file, so a name that is not UTF-8 must still
// give a valid document rather than a failed call.
std::string dump(const nlohmann::ordered_json& j) {
  // An indent of -1 gives one compact line; ensure_ascii false keeps non-ASCII text as raw UTF-8;
  // and the replace handler writes U+FFFD for bytes that are not valid UTF-8 instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<gameconfig::Resolution> parseResolution(std::string_view text) {
  // Cuts at the first 'x': "1024x768" gives x = 4, width text "1024" and height text "768"; text
  // with no 'x' at all is rejected here.
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = core::ParseDecimal(text.substr(0, x));
  const auto height = core::ParseDecimal(text.substr(x + 1));
  // The int casts below run only after ValidResolution has accepted the parsed pair.
  if (!width || !height || !gameconfig::ValidResolution(*width, *height)) return std::nullopt;
  return gameconfig::Resolution{static_cast<int>(*width), static_cast<int>(*height)};
}

std::string resolutionString(int width, int height) { return fmt::format("{}x{}", width, height); }

std::string App::configPath() const {
  // config.ini sits directly in the game folder; path's operator/ adds a separator only when
  // GameDir lacks one.
  return (std::filesystem::path(GameDir) / configName).string();
}

std::string App::exePath() const { return (std::filesystem::path(GameDir) / gameExeName).string(); }

// The player sees only the error's message; the full error goes to the log under "err".
Result App::fail(std::string_view step, const core::Error& err) const {
  Log.Error(fmt::format("{} failed", step), {{"err", err}});
  return {.OK = false, .Error = err.Message()};
}

app::State App::State() const {
  // An unreadable file counts as an empty one: the page then shows the defaults.
  const auto bytes = gameconfig::Read(configPath());
  // An empty text stands for a missing or unreadable file, so the page gets the defaults rather
  // than an error.
  const gameconfig::Settings settings = gameconfig::ReadSettings(bytes ? *bytes : "");

  app::State st;
  st.GameDir = GameDir;
  // With no poller, the server shows as "checking", the same as before a first answer.
  st.Server = Status ? std::string(Status->Get()) : std::string(status::Checking);
  st.Running = Games ? Games->Running() : 0;
  st.Settings = {
      .Resolution = resolutionString(settings.Width, settings.Height),
      .Sound = settings.Sound,
      .FreshLook = settings.FreshLook,
  };
  // Offers every size in gameconfig::Resolutions, in that order, each formatted the way
  // parseResolution reads it back.
  for (const gameconfig::Resolution& r : gameconfig::Resolutions) {
    st.Resolutions.push_back(resolutionString(r.Width, r.Height));
  }
  st.Links = Links.Available();
  // With no limiter, 0 is shown, which the page reads as no limit.
  st.DownloadLimit = Limit ? Limit->Get() : 0;
  return st;
}

app::UpdateState App::UpdateState() const {
  // Without a session nothing gates Play, so the page is told play is allowed.
  if (!Updates) return {.Phase = "idle", .CanPlay = true};
  return Updates->State();
}

Result App::CheckUpdates(const core::Context& ctx) {
  if (!Updates) return {.OK = false, .Error = "updates are not available"};
  // A check already running (or a restart under way) is the answer the player asked for.
  (void)Updates->Start(ctx);
  return {.OK = true};
}

Result App::PauseUpdate() {
  if (!Updates) return {.OK = false, .Error = "updates are not available"};
  // The download may have ended between the player's click and this call.
  if (!Updates->Pause()) return {.OK = false, .Error = "no download is running"};
  return {.OK = true};
}

Result App::SetDownloadLimit(int64_t bytesPerSecond) {
  // Rejected before anything is written: -1 and 2^40 + 1 fail here, while 0 and exactly 2^40 pass.
  if (bytesPerSecond < 0 || bytesPerSecond > maxDownloadLimit) {
    return fail("set download limit",
                core::Errorf("download limit {} is not 0 (none) or a number of bytes per second",
                             bytesPerSecond));
  }
  // Checked before saving, so a launcher that cannot limit downloads never writes a limit to the
  // file.
  if (!Limit) return fail("set download limit", core::Error::New("downloads cannot be limited"));
  // Starts from the stored preferences so that fields other than the limit keep their saved
  // values.
  Preferences prefs = LoadPreferences(GameDir);
  prefs.DownloadLimit = bytesPerSecond;
  if (auto saved = SavePreferences(GameDir, prefs); !saved) {
    return fail("set download limit",
                core::Errorf("cannot save the download limit: {}", saved.error()));
  }
  // Applied only after the save succeeded, so a failed save leaves the running limit unchanged.
  Limit->Set(bytesPerSecond);
  return {.OK = true};
}

Result App::Play() {
  // Play is gated only when a session exists; without one the game may start at any time.
  if (Updates && !Updates->CanPlay()) {
    return fail("play", core::Error::New(
                            "the game is not ready: wait for the update to finish (or retry it)"));
  }
  const std::string exe = exePath();
  if (!platform::Stat(exe)) {
    return fail("play", core::Errorf("{} not found in {}", gameExeName, GameDir));
  }
  // The server rewrite runs first and its result is passed to the windowed rewrite; the combined
  // transform is applied to config.ini through gameconfig::Update.
  const auto pointAtRelay = [](std::string_view bytes) -> core::Expected<std::string> {
    return gameconfig::EnforceWindowed(gameconfig::EnforceServer(bytes));
  };
  if (auto updated = gameconfig::Update(configPath(), pointAtRelay); !updated) {
    return fail("play", core::Errorf("cannot update {}: {}", configName, updated.error()));
  }
  // No relay host counts as a failure, so the game is never started while config.ini points at a
  // relay that cannot run.
  const core::Status relay =
      Relay ? Relay->Ensure() : core::Fail(core::Error::New("no relay host"));
  if (!relay) return fail("play", core::Errorf("cannot start the local relay: {}", relay.error()));
  // The game starts with no arguments; a missing tracker fails the same way a failed start does.
  auto started = Games ? Games->Start(exe, {})
                       : core::Expected<int>(core::Fail(core::Error::New("no game tracker")));
  if (!started) return fail("play", core::Errorf("cannot start the game: {}", started.error()));
  return {.OK = true};
}

Result App::SaveSettings(const app::Settings& settings) {
  // The resolution is checked before config.ini is touched: text without an 'x', or a size not in
  // the supported list, fails here.
  const auto size = parseResolution(settings.Resolution);
  if (!size) {
    return fail("save settings",
                core::Errorf("unsupported resolution {}", core::Quote(settings.Resolution)));
  }
  const gameconfig::Settings wanted{
      .Width = size->Width,
      .Height = size->Height,
      .Sound = settings.Sound,
      .FreshLook = settings.FreshLook,
  };
  // Captures wanted by reference; the lambda is used only inside the Update call below, while
  // wanted is still alive.
  const auto apply = [&wanted](std::string_view bytes) {
    return gameconfig::ApplySettings(bytes, wanted);
  };
  if (auto updated = gameconfig::Update(configPath(), apply); !updated) {
    // The error is passed on unchanged, so the player sees gameconfig's own message.
    return fail("save settings", updated.error());
  }
  return {.OK = true};
}

Result App::OpenLink(const std::string& name) {
  auto address = Links.URL(name);
  // An unknown name, or a link with no address, fails here before the opener is checked.
  if (!address) return fail("open link", address.error());
  // Without a way to open it the player learns no more than the browser's own failure.
  if (!Open) return fail("open link", core::Error::New("cannot open the browser"));
  if (auto opened = Open(*address); !opened) return fail("open link", opened.error());
  return {.OK = true};
}

bool App::WaitUntilDone(const core::Context& ctx, const relay::Active& active,
                        std::chrono::nanoseconds idle) const {
  // Waits for the games first and only then for the relay to stay idle, so an idle spell during a
  // game's run is not counted; with no tracker, only the relay is waited on.
  if (Games && !Games->WaitNone(ctx)) return false;
  return active.WaitIdle(ctx, idle);
}

std::string ToJSON(const Result& result) {
  nlohmann::ordered_json j;
  j["ok"] = result.OK;
  // An empty Error leaves the key out entirely rather than writing "error":"".
  if (!result.Error.empty()) j["error"] = result.Error;
  return dump(j);
}

std::string ToJSON(const app::State& state) {
  nlohmann::ordered_json settings;
  settings["resolution"] = state.Settings.Resolution;
  settings["sound"] = state.Settings.Sound;
  settings["freshLook"] = state.Settings.FreshLook;

  nlohmann::ordered_json j;
  j["gameDir"] = state.GameDir;
  j["server"] = state.Server;
  j["running"] = state.Running;
  j["settings"] = std::move(settings);
  // Set explicitly so that an empty list is written as [] rather than null.
  j["resolutions"] = nlohmann::ordered_json::array();
  for (const std::string& r : state.Resolutions) j["resolutions"].push_back(r);
  // Likewise written as {} when no links are present.
  j["links"] = nlohmann::ordered_json::object();
  for (const auto& [name, available] : state.Links) j["links"][name] = available;
  j["downloadLimit"] = state.DownloadLimit;
  return dump(j);
}

// Goes through dump so update texts get the same U+FFFD handling as the other records.
std::string ToJSON(const app::UpdateState& state) { return dump(state.ToJson()); }

}  // namespace talmora::app
