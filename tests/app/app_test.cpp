#include "app/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/preferences.h"
#include "core/text.h"
#include "gameconfig/config_file.h"
#include "gameconfig/ini.h"
#include "gameconfig/settings.h"
#include "patcher/updater.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace talmora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nettest::Eventually;
using nettest::LogCapture;

// Guards the tests against hanging; no assertion depends on it.
constexpr auto patience = 60s;

// The relay host seam: succeeds, or fails with the error the test chose.
class FakeRelay : public RelayEnsurer {
 public:
  // Counting the calls lets tests tell whether Play got as far as the relay step before it failed.
  core::Status Ensure() override {
    ++calls;
    if (err) return core::Fail(*err);
    return {};
  }
  std::optional<core::Error> err;
  int calls = 0;
};

// The engine seam. A run reports progress when told to, waits while held, then ends with
// the chosen outcome. Set the public fields before the session starts a run.
class HeldRunner : public UpdateRunner {
 public:
  // Progress is reported before the lock is taken, so the session already sees a download under
  // way while Run is held; the tests use this to reach the "updating" phase.
  RunOutcome Run(const core::Context&, const patcher::ProgressFunc& progress) override {
    if (report) progress({.Phase = "downloading", .FilesTotal = 1, .BytesTotal = 10});
    std::unique_lock lock(mu_);
    ++calls_;
    entered_.notify_all();
    // released is never reset, so after one Release every later Run on this runner returns at once
    // even with hold still set; the CheckUpdates test relies on this for its second run.
    released_.wait(lock, [&] { return !hold || released; });
    return {{}, err};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released = true;
    released_.notify_all();
  }
  // Waits until Run has been entered `n` times in all.
  void AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    // An ASSERT in a helper returns only from the helper, and the test carries on; the patience
    // limit only keeps a broken session from hanging the suite.
    ASSERT_TRUE(entered_.wait_for(lock, patience, [&] { return calls_ >= n; }));
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool hold = false;
  bool report = false;
  std::optional<core::Error> err;

 private:
  std::mutex mu_;  // Guards calls_ and released.
  std::condition_variable entered_, released_;
  int calls_ = 0;
  bool released = false;
};

class AppTest : public ::testing::Test {
 protected:
  // The short poll interval lets the tracker notice exited games quickly. The poller put into
  // Status is never run, so the server state reads "checking" until a test swaps in its own.
  AppTest() {
    games_->SetPollInterval(5ms);
    app_.GameDir = dir_.Path().string();
    app_.Log = log_.Logger();
    app_.Games = games_;
    app_.Relay = relay_;
    app_.Status = std::make_shared<status::Poller>();
    app_.Links = DefaultLinks();
    app_.Open = [this](const std::string& address) -> core::Status {
      opened_.push_back(address);
      if (openErr_) return core::Fail(*openErr_);
      return {};
    };
  }
  // Games are released before waiting for them to end, and runners are released before their
  // sessions are waited on, since Wait would otherwise block on a held run.
  ~AppTest() override {
    // Held games and runs end here, so nothing outlives the folder they use.
    releaseGames();
    EXPECT_TRUE(gamesEnded());
    for (auto& runner : runners_) runner->Release();
    for (auto& session : sessions_) session->Wait();
  }

  // The stand-in game as Talmora.exe; started without arguments it runs until
  // releaseGames().
  void installGame(fs::perms mode = fs::perms(0755)) {
    // The mode parameter lets a test install a copy without execute permission, so that starting
    // the game fails.
    fs::copy_file(TALMORA_TEST_CHILD, dir_.Path() / "Talmora.exe",
                  fs::copy_options::overwrite_existing);
    fs::permissions(dir_.Path() / "Talmora.exe", mode);
  }
  void releaseGames() { dir_.Write("release", ""); }
  bool gamesEnded() const {
    // A bounded wait: false means some game was still running once patience ran out.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), patience);
    const bool ended = games_->WaitNone(ctx);
    cancel();
    return ended;
  }

  // A new session for the App, on a runner of its own; nothing started yet.
  std::shared_ptr<HeldRunner> newSession() {
    // Each call replaces app_.Updates, but older runners and sessions stay in the lists so the
    // destructor can still release and wait for them.
    auto runner = std::make_shared<HeldRunner>();
    auto session = Updates::NewUpdates(runner, {}, {});
    runners_.push_back(runner);
    sessions_.push_back(session);
    app_.Updates = session;
    return runner;
  }

  std::string configPath() const { return dir_ / "config.ini"; }
  bool configExists() const { return fs::exists(configPath()); }
  std::string configBytes() const {
    auto bytes = gameconfig::Read(configPath());
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? *bytes : "";
  }
  // The "<step> failed" records with err set to `text`.
  size_t failures(std::string_view step, std::string_view text) const {
    // A line counts only when it is at ERROR level and its err field equals the text as rendered
    // by core::LogText.
    size_t n = 0;
    for (const std::string& line : log_.With(std::string(step) + " failed")) {
      n += line.find("level=ERROR") != std::string::npos &&
           line.find(" err=" + core::LogText(text)) != std::string::npos;
    }
    return n;
  }

  testing::TempDir dir_;
  LogCapture log_;
  // dir_ is declared before this member, so its path exists when the tracker's environment is
  // built; every seam is declared before app_ for the same reason.
  std::shared_ptr<game::Tracker> games_ = std::make_shared<game::Tracker>(
      core::Logger{}, std::vector<std::string>{"TALMORA_TEST_CHILD_WAIT=" + (dir_ / "release")});
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::vector<std::string> opened_;
  std::optional<core::Error> openErr_;
  std::vector<std::shared_ptr<HeldRunner>> runners_;
  std::vector<std::shared_ptr<Updates>> sessions_;
  App app_;
};

TEST_F(AppTest, StateWithoutConfigIniShowsTheDefaults) {
  const app::State st = app_.State();
  EXPECT_EQ(st.GameDir, dir_.Path().string());
  // An empty folder has no config.ini, so every setting shown is a default.
  EXPECT_EQ(st.Server, "checking");  // the poller has not probed yet
  EXPECT_EQ(st.Running, 0);
  EXPECT_EQ(st.Settings.Resolution, "1024x768");
  EXPECT_TRUE(st.Settings.Sound);
  EXPECT_TRUE(st.Settings.FreshLook);
  EXPECT_EQ(st.Resolutions, (std::vector<std::string>{"800x600", "1024x768"}));
  EXPECT_EQ(st.Links, (std::map<std::string, bool>{
                          {"website", true}, {"register", false}, {"discord", true}}));
  EXPECT_FALSE(configExists());  // reading creates nothing
}

// Each pass binds a free port; for the closed case the acceptor is dropped before Run, so the one
// probe is refused and stores offline.
TEST_F(AppTest, ServerIsThePollersLastProbe) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "closed port");
    asio::io_context io;
    auto server =
        std::make_unique<asio::ip::tcp::acceptor>(io, nettest::Endpoint(nettest::FreeAddr()));
    auto poller = std::make_shared<status::Poller>();
    poller->Addr = nettest::Text(server->local_endpoint());
    poller->Timeout = 5s;
    poller->Interval = 1h;  // one probe, then nothing until the test ends the run
    if (!listening) server.reset();
    app_.Status = poller;
    EXPECT_EQ(app_.State().Server, "checking");

    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The context is copied into the task, so Run keeps it after this scope's binding goes away.
    auto run = std::async(std::launch::async, [poller, ctx = ctx] { poller->Run(ctx); });
    ASSERT_TRUE(Eventually([&] { return poller->Get() != status::Checking; }));
    EXPECT_EQ(app_.State().Server, listening ? "online" : "offline");
    cancel();
    run.get();
  }
}

// Cases: "register" is known but unavailable and never reaches Open, names are case-sensitive, and
// an error from Open comes back unchanged and is logged.
TEST_F(AppTest, OpenLinkOpensOnlyAvailableKnownLinks) {
  struct Case {
    std::string name;
    std::optional<std::string> openErr;
    std::string want;  // empty: OK
    bool reachesOpen;
  };
  const Case cases[] = {
      {"website", {}, "", true},
      {"discord", {}, "", true},
      {"register", {}, "this link is not available yet", false},
      {"Website", {}, R"(unknown link "Website")", false},
      {"", {}, R"(unknown link "")", false},
      {"discord", "cannot open the browser", "cannot open the browser", true},
      {"website", "refusing to open non-web URL", "refusing to open non-web URL", true},
  };
  const Links links = DefaultLinks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opened_.clear();
    openErr_.reset();
    if (c.openErr) openErr_ = core::Error::New(*c.openErr);
    const Result r = app_.OpenLink(c.name);
    EXPECT_EQ(r.OK, c.want.empty());
    EXPECT_EQ(r.Error, c.want);
    if (c.reachesOpen) {
      ASSERT_EQ(opened_.size(), 1u);
      EXPECT_EQ(opened_[0], *links.URL(c.name));
    } else {
      EXPECT_TRUE(opened_.empty());
    }
    if (!c.want.empty()) {
      EXPECT_GE(failures("open link", c.want), 1u);
    }
  }

  // With no Open function at all, the link fails with the same text as a browser that cannot be
  // opened.
  app_.Open = nullptr;
  const Result r = app_.OpenLink("website");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "cannot open the browser");
}

// A leading plus sign or leading zeros on either number are accepted; spaces, an upper-case X, a
// minus sign, extra parts, unsupported sizes and numbers too large for 32 or 64 bits are refused.
TEST_F(AppTest, SaveSettingsAcceptsOnlySupportedResolutions) {
  struct Case {
    std::string text;
    int width = 0, height = 0;  // 0: refused
  };
  const Case cases[] = {
      {"800x600", 800, 600},
      {"1024x768", 1024, 768},
      {"+800x600", 800, 600},
      {"0800x600", 800, 600},
      {"800x+0600", 800, 600},
      {"800X600"},
      {"800 x 600"},
      {" 800x600"},
      {"800x600 "},
      {"640x480"},
      {"800x600x1"},
      {"-800x600"},
      {"+-800x600"},
      {"800x"},
      {"x600"},
      {"800"},
      {""},
      {"4294968096x600"},            // 2^32 + 800
      {"800x4294967896"},            // 2^32 + 600
      {"18446744073709552416x600"},  // 2^64 + 800
      {"9223372036854775808x600"},   // one past the largest 64-bit integer
  };
  bool flip = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Sound and FreshLook alternate on every case, so each accepted save writes bytes that differ
    // from the save before it.
    flip = !flip;
    // A refused save must leave config.ini exactly as it was, or still absent when no earlier case
    // created it.
    const std::string before = configExists() ? configBytes() : "<absent>";
    const Result r = app_.SaveSettings({.Resolution = c.text, .Sound = flip, .FreshLook = !flip});
    if (c.width == 0) {
      const std::string want = "unsupported resolution " + core::Quote(c.text);
      EXPECT_FALSE(r.OK);
      EXPECT_EQ(r.Error, want);
      EXPECT_EQ(failures("save settings", want), 1u);
      EXPECT_EQ(configExists() ? configBytes() : "<absent>", before);
      continue;
    }
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(gameconfig::ReadSettings(configBytes()),
              (gameconfig::Settings{c.width, c.height, flip, !flip}));
    const app::Settings shown = app_.State().Settings;
    EXPECT_EQ(shown.Resolution, resolutionString(c.width, c.height));
    EXPECT_EQ(shown.Sound, flip);
    EXPECT_EQ(shown.FreshLook, !flip);
  }
  // The refusal does not depend on the other settings: defaults for them give the same error.
  EXPECT_EQ(R"(unsupported resolution "800 x 600")",
            app_.SaveSettings({.Resolution = "800 x 600"}).Error);
}

TEST_F(AppTest, ConfigIniThatCannotBeReadFailsPlayAndSaveSettings) {
  installGame();
  // A folder at config.ini's path makes every read fail; the cause text is taken from Read itself
  // so the test does not depend on the platform's wording.
  fs::create_directory(configPath());  // a folder where the file belongs
  auto readErr = gameconfig::Read(configPath());
  ASSERT_FALSE(readErr);
  const std::string cause = readErr.error().Message();

  const Result saved = app_.SaveSettings({.Resolution = "800x600", .Sound = true});
  EXPECT_FALSE(saved.OK);
  EXPECT_EQ(saved.Error, cause);
  EXPECT_EQ(failures("save settings", cause), 1u);

  // Play fails at the config step, before the relay is asked for and before any game starts.
  const Result played = app_.Play();
  EXPECT_FALSE(played.OK);
  EXPECT_EQ(played.Error, "cannot update config.ini: " + cause);
  EXPECT_EQ(failures("play", played.Error), 1u);
  EXPECT_EQ(relay_->calls, 0);
  EXPECT_EQ(games_->Running(), 0);

  // State still answers, with the defaults.
  EXPECT_EQ(app_.State().Settings.Resolution, "1024x768");
}

// The held cases stop the session mid-run in "checking" or "updating"; the others let the run end
// with an outcome that sets the phase. Only "invalid" and the two running phases refuse Play,
// hence three logged refusals.
TEST_F(AppTest, PlayIsAllowedOnlyInPhasesThatAllowIt) {
  struct Case {
    std::string phase;
    bool hold, report;
    std::optional<core::Error> err;
    bool allowed;
  };
  const Case cases[] = {
      {"checking", true, false, {}, false},
      {"updating", true, true, {}, false},
      {"invalid", false, false, patcher::ErrCorrupt, false},
      {"offline", false, false, patcher::ErrUnreachable, true},
      {"notconfigured", false, false, patcher::ErrNotConfigured, true},
      {"uptodate", false, false, {}, true},
  };
  installGame();
  const std::string notReady = "the game is not ready: wait for the update to finish (or retry it)";
  // Games from allowed plays are never released inside the loop, so the running count must equal
  // the number of allowed plays so far.
  int64_t started = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    auto runner = newSession();
    runner->hold = c.hold;
    runner->report = c.report;
    runner->err = c.err;
    ASSERT_TRUE(app_.Updates->Start(core::Context::Background()));
    if (c.hold) {
      runner->AwaitCalls(1);
    } else {
      app_.Updates->Wait();
    }
    ASSERT_EQ(app_.UpdateState().Phase, c.phase);

    const Result r = app_.Play();
    EXPECT_EQ(r.OK, c.allowed);
    if (c.allowed) {
      ++started;
    } else {
      EXPECT_EQ(r.Error, notReady);
    }
    EXPECT_EQ(games_->Running(), started);
    // Releasing lets this case's run end before the next case starts a session of its own.
    runner->Release();
  }
  EXPECT_EQ(failures("play", notReady), 3u);
}

TEST_F(AppTest, PlayWithoutTheGameTouchesNothing) {
  // Without the executable Play neither creates config.ini nor edits an existing one, and never
  // reaches the relay.
  const std::string want = "Talmora.exe not found in " + dir_.Path().string();
  Result r = app_.Play();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, want);
  EXPECT_FALSE(configExists());

  const std::string bytes = "[SERVER]\nIP=203.0.113.9\nPORT=1\n";
  dir_.Write("config.ini", bytes);
  r = app_.Play();
  EXPECT_EQ(r.Error, want);
  EXPECT_EQ(configBytes(), bytes);
  EXPECT_EQ(relay_->calls, 0);
  EXPECT_EQ(failures("play", want), 2u);
}

TEST_F(AppTest, PlayWithAFailingRelayLeavesConfigIniEdited) {
  installGame();
  // The relay step runs after config.ini is edited, so its failure leaves the server entries
  // pointing at the relay's address and ISWINDOWS set to 0.
  relay_->err = core::Error::New("listen 127.77.7.1:5999: address already in use");
  const Result r = app_.Play();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error,
            "cannot start the local relay: listen 127.77.7.1:5999: address already in use");
  EXPECT_EQ(failures("play", r.Error), 1u);
  EXPECT_EQ(games_->Running(), 0);

  const std::string bytes = configBytes();
  EXPECT_EQ(gameconfig::Get(bytes, "SERVER", "IP"), "127.77.7.1");
  EXPECT_EQ(gameconfig::Get(bytes, "SERVER", "PORT"), "5999");
  EXPECT_EQ(gameconfig::Get(bytes, "SYSTEM", "ISWINDOWS"), "0");
}

TEST_F(AppTest, PlayThatCannotStartTheGame) {
  // Mode 0644 leaves the copy without execute permission; the relay has already been ensured once
  // when the start fails.
  installGame(fs::perms(0644));
  const Result r = app_.Play();
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("cannot start the game: ")) << r.Error;
  EXPECT_GT(r.Error.size(), std::string_view("cannot start the game: ").size());
  EXPECT_EQ(failures("play", r.Error), 1u);
  EXPECT_EQ(relay_->calls, 1);
  EXPECT_EQ(games_->Running(), 0);
}

// Every Play ensures the relay again and starts one more game; the count drops back only when the
// games exit.
TEST_F(AppTest, EveryPlayStartsAGameThatIsCountedUntilItExits) {
  installGame();
  const Result first = app_.Play();
  EXPECT_TRUE(first.OK) << first.Error;
  EXPECT_EQ(games_->Running(), 1);
  EXPECT_EQ(app_.State().Running, 1);

  const Result second = app_.Play();
  EXPECT_TRUE(second.OK) << second.Error;
  EXPECT_EQ(games_->Running(), 2);
  EXPECT_EQ(relay_->calls, 2);
  EXPECT_EQ(log_.Count("play failed"), 0u);

  releaseGames();
  ASSERT_TRUE(gamesEnded());
  EXPECT_EQ(app_.State().Running, 0);
}

TEST_F(AppTest, PlayDoesNotWriteThePlayersSettings) {
  installGame();
  // Play rewrites only the server entries: the player's SYSTEM settings read back the same, even
  // from a file with CRLF line ends.
  const std::string bytes = "[SYSTEM]\r\nSCREENWIDTH=800\r\nSCREENHEIGHT=600\r\nSOUND=0\r\n";
  dir_.Write("config.ini", bytes);
  ASSERT_TRUE(app_.Play().OK);
  const std::string after = configBytes();
  EXPECT_EQ(gameconfig::ReadSettings(after), gameconfig::ReadSettings(bytes));
  EXPECT_EQ(gameconfig::Get(after, "SERVER", "IP"), "127.77.7.1");
}

// Without a session the check is refused without logging a failure; while a run is held, a second
// check succeeds without starting another run.
TEST_F(AppTest, CheckUpdatesNeedsASessionAndNeverStartsASecondRun) {
  const Result none = app_.CheckUpdates(core::Context::Background());
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "updates are not available");
  EXPECT_EQ(log_.Count("check updates failed"), 0u);

  auto runner = newSession();
  runner->hold = true;
  EXPECT_TRUE(app_.CheckUpdates(core::Context::Background()).OK);
  runner->AwaitCalls(1);
  const Result again = app_.CheckUpdates(core::Context::Background());
  EXPECT_TRUE(again.OK);
  EXPECT_EQ(again.Error, "");
  runner->Release();
  app_.Updates->Wait();
  EXPECT_EQ(runner->Calls(), 1);

  // Once the run has ended a new check begins.
  EXPECT_TRUE(app_.CheckUpdates(core::Context::Background()).OK);
  app_.Updates->Wait();
  EXPECT_EQ(runner->Calls(), 2);
}

TEST_F(AppTest, PauseUpdateNeedsADownloadToPause) {
  const Result none = app_.PauseUpdate();
  EXPECT_FALSE(none.OK);
  EXPECT_EQ(none.Error, "updates are not available");

  auto runner = newSession();
  runner->hold = true;
  runner->report = true;  // a download is under way
  // The canceled outcome, together with the reported download, makes the ended session show
  // "paused", in which Play is refused.
  runner->err = core::ErrCanceled;
  ASSERT_TRUE(app_.CheckUpdates(core::Context::Background()).OK);
  runner->AwaitCalls(1);
  EXPECT_TRUE(app_.PauseUpdate().OK);
  runner->Release();
  app_.Updates->Wait();
  EXPECT_EQ(app_.UpdateState().Phase, "paused");
  EXPECT_FALSE(app_.UpdateState().CanPlay);
  const Result again = app_.PauseUpdate();
  EXPECT_FALSE(again.OK);
  EXPECT_EQ(again.Error, "no download is running");
  EXPECT_FALSE(app_.Play().OK) << "the folder may be between builds";
}

TEST_F(AppTest, DownloadLimitIsKeptInPreferencesAndAppliedAtOnce) {
  app_.Limit = std::make_shared<patcher::RateLimit>();
  // 5 << 20 is 5242880 bytes per second; the value must reach the live limit, the state and the
  // preferences file at once.
  ASSERT_TRUE(app_.SetDownloadLimit(5 << 20).OK);
  EXPECT_EQ(app_.Limit->Get(), 5 << 20);
  EXPECT_EQ(app_.State().DownloadLimit, 5 << 20);
  EXPECT_EQ(LoadPreferences(app_.GameDir).DownloadLimit, 5 << 20);
  EXPECT_FALSE(configExists()) << "never in config.ini";

  // Both -1 and 2^41 are refused with the same message and leave the live limit unchanged.
  for (int64_t bad : {int64_t{-1}, int64_t{1} << 41}) {
    const Result refused = app_.SetDownloadLimit(bad);
    EXPECT_FALSE(refused.OK);
    EXPECT_NE(refused.Error.find("is not 0 (none) or a number of bytes per second"),
              std::string::npos);
  }
  EXPECT_EQ(app_.Limit->Get(), 5 << 20) << "a refused value changes nothing";

  // A state folder that cannot be written: the limit stays as it was.
  fs::remove_all(dir_ / ".talmora");
  // A plain file where the state folder belongs makes saving fail; the live limit must then keep
  // its old value too.
  dir_.Write(".talmora", "a file where the folder should be");
  const Result unsaved = app_.SetDownloadLimit(0);
  EXPECT_FALSE(unsaved.OK);
  EXPECT_TRUE(unsaved.Error.starts_with("cannot save the download limit: ")) << unsaved.Error;
  EXPECT_EQ(app_.Limit->Get(), 5 << 20);
  EXPECT_EQ(failures("set download limit", unsaved.Error), 1u);
}

TEST_F(AppTest, UpdateStateWithoutASessionIsIdleAndAllowsPlay) {
  // With no session the phase is idle and Play is allowed; once a session exists UpdateState
  // mirrors the session's own state.
  const app::UpdateState st = app_.UpdateState();
  EXPECT_EQ(ToJSON(st),
            R"({"phase":"idle","build":0,"verifying":false,"package":"","filesDone":0,)"
            R"("filesTotal":0,"bytesDone":0,"bytesTotal":0,"current":"","canPlay":true,)"
            R"("canRetry":false})");

  auto runner = newSession();
  runner->hold = true;
  runner->report = true;
  ASSERT_TRUE(app_.Updates->Start(core::Context::Background()));
  runner->AwaitCalls(1);
  EXPECT_EQ(app_.UpdateState(), app_.Updates->State());
  EXPECT_EQ(app_.UpdateState().Phase, "updating");
}

TEST_F(AppTest, WaitUntilDoneWaitsForTheGamesThenForAnIdleRelay) {
  installGame();
  // A counter of live relay connections; a test makes it non-zero by holding a counted instance.
  relay::Active active;
  {
    SCOPED_TRACE("a game runs");
    ASSERT_TRUE(app_.Play().OK);
    // No idle time asked for, so only the game can hold the wait.
    auto done = std::async(std::launch::async, [&] {
      // With zero idle time asked for, the relay counter cannot delay the wait, so only the
      // running game can hold it.
      return app_.WaitUntilDone(core::Context::Background(), active, 0ns);
    });
    // A negative check: it cannot finish while the game runs, however long this looks.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // Ending the game is the only change, so the wait must now finish and report success.
    releaseGames();
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(games_->Running(), 0);
  }
  {
    SCOPED_TRACE("a relay connection is open");
    // counted holds one connection in active for as long as it lives; the optional lets the test
    // end it mid-block.
    std::optional<relay::detail::counted> connection(&active);
    auto done = std::async(std::launch::async, [&] {
      return app_.WaitUntilDone(core::Context::Background(), active, 20ms);
    });
    // 150ms is several times the 20ms of idle time asked for, so a wait that ignored the open
    // connection would already have finished.
    EXPECT_EQ(done.wait_for(150ms), std::future_status::timeout);
    connection.reset();
    ASSERT_EQ(done.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(done.get());
  }
}

// In both blocks something keeps the wait from finishing, so cancelling the context is the only
// way out, and the result must be false.
TEST_F(AppTest, WaitUntilDoneGivesUpWhenTheContextEnds) {
  installGame();
  relay::Active active;
  {
    SCOPED_TRACE("a game runs");
    ASSERT_TRUE(app_.Play().OK);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return app_.WaitUntilDone(ctx, active, 20ms); });
    cancel();
    EXPECT_FALSE(done.get());
  }
  releaseGames();
  ASSERT_TRUE(gamesEnded());
  {
    SCOPED_TRACE("a relay connection is open");
    relay::detail::counted connection(&active);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return app_.WaitUntilDone(ctx, active, 20ms); });
    cancel();
    EXPECT_FALSE(done.get());
  }
}

TEST(AppJSON, RecordsAsThePageReadsThem) {
  EXPECT_EQ(ToJSON(Result{.OK = true}), R"({"ok":true})");
  // Quotes and backslashes inside the error text are escaped in the JSON string.
  EXPECT_EQ(ToJSON(Result{.OK = false, .Error = R"(unknown link "Web\site")"}),
            R"({"ok":false,"error":"unknown link \"Web\\site\""})");

  app::State st{
      .GameDir = "/home/p/Games/Talmora",
      .Server = "online",
      .Running = 2,
      .Settings = {.Resolution = "800x600", .Sound = false, .FreshLook = true},
      .Resolutions = {"800x600", "1024x768"},
      .Links = {{"website", true}, {"register", false}, {"discord", true}},
  };
  // The links come out sorted by key, not in the order they were given, since Links is a std::map.
  EXPECT_EQ(ToJSON(st),
            R"({"gameDir":"/home/p/Games/Talmora","server":"online","running":2,)"
            R"("settings":{"resolution":"800x600","sound":false,"freshLook":true},)"
            R"("resolutions":["800x600","1024x768"],)"
            R"("links":{"discord":true,"register":false,"website":true},"downloadLimit":0})");

  // Nothing listed is still a list, and a folder name that is not UTF-8 still gives JSON.
  EXPECT_EQ(ToJSON(app::State{.GameDir = "/g\xff"}),
            R"({"gameDir":"/g)"
            "\xef\xbf\xbd"
            R"(","server":"","running":0,"settings":{"resolution":"","sound":false,)"
            R"("freshLook":false},"resolutions":[],"links":{},"downloadLimit":0})");
}

}  // namespace
}  // namespace talmora::app
