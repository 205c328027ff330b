// talmora-update: the update engine without a window, for servers, scripts and players on
// headless machines. Runs one update and exits 0 when the game is up to date.
//
//   talmora-update -game-dir DIR [-cdn URL] [-pubkey HEX] [-limit-rate RATE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/updates.h"
#include "core/build_settings.h"
#include "core/context.h"
#include "core/flags.h"
#include "core/thread_start.h"
#include "manifest/manifest.h"
#include "patcher/http_client.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "tools/progress_line.h"

namespace talmora::tools {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string GameDir;
  std::string CDN{build::UpdateURL};
  std::string PublicKey{build::PublicKey};
  std::string LimitRate;
};

// A key that does not parse would leave the engine without one, and the run would end as
// "not configured" without saying why: refuse it on the command line instead.
core::Status checkPublicKey(std::string_view text) {
  if (manifest::ParsePublicKey(text)) return {};
  return core::Fail(core::Error::New("a public key is 64 hex characters"));
}

core::Status checkRate(std::string_view text) {
  if (auto rate = patcher::ParseRate(text); !rate) return core::Fail(rate.error());
  return {};
}

// Returns the exit status when the process must end now.
std::optional<int> parseArgs(int argc, char** argv, Options& out) {
  core::FlagSet flags("talmora-update");
  flags.String("cdn", &out.CDN, "update server base URL");
  flags.String("game-dir", &out.GameDir, "game folder to bring up to date (required)");
  // Registered empty so that the usage does not print the built-in key as a default.
  out.PublicKey.clear();
  flags.String("pubkey", &out.PublicKey,
               "Ed25519 public key of the update server, 64 hex digits (default: built in)",
               checkPublicKey);
  out.PublicKey = std::string(build::PublicKey);
  flags.String("limit-rate", &out.LimitRate,
               "at most `RATE` bytes per second for all downloads together, e.g. 500K or 2M "
               "(K, M, G: powers of 1024; default: no limit)",
               checkRate);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  core::FlagOutcome parsed = flags.Parse(args);
  if (!parsed.Exit && out.GameDir.empty()) parsed = flags.UsageError("-game-dir is required");
  if (!parsed.Exit) return std::nullopt;
  std::fwrite(parsed.Output.data(), 1, parsed.Output.size(), stderr);
  return parsed.Exit;
}

std::string phaseName(const app::UpdateState& st) {
  if (st.Verifying) return "verifying";
  if (st.Package == "download") return "downloading package";
  if (st.Package == "install") return "installing package";
  return st.Phase == "updating" ? "downloading" : st.Phase;
}

ProgressSnapshot snapshot(const app::UpdateState& st) {
  return {.Phase = phaseName(st),
          .FilesDone = st.FilesDone,
          .FilesTotal = st.FilesTotal,
          .BytesDone = st.BytesDone,
          .BytesTotal = st.BytesTotal};
}

int run(const Options& options) {
  // Ctrl-C cancels the run; what it has downloaded stays for the next one.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  platform::HandleStopSignals([cancel = cancel](int) { cancel(); });

  auto updater = std::make_shared<patcher::Updater>();
  updater->BaseURL = options.CDN;
  updater->GameDir = std::filesystem::absolute(options.GameDir).lexically_normal().string();
  updater->Version = std::string(build::Version);
  if (auto key = manifest::ParsePublicKey(options.PublicKey)) {
    updater->PubKey.assign(key->begin(), key->end());
  }
  updater->HTTP = patcher::NewHTTPClient();
  if (!options.LimitRate.empty()) {
    updater->Limit = std::make_shared<patcher::RateLimit>(*patcher::ParseRate(options.LimitRate));
  }
  ProgressLine progress(stdout, {.Interactive = platform::IsTerminal(stdout),
                                 .Columns = platform::TerminalColumns(stdout)});
  updater->Log = core::Logger::ToSink(progress.LogSink(stderr), core::Level::Info);

  auto session = app::Updates::NewUpdates(std::make_shared<app::UpdaterRunner>(updater),
                                          updater->Log, nullptr);
  session->Start(ctx);
  // The progress line is redrawn every 100 ms, but the end of the run is noticed at once:
  // a fixed sleep would add up to a whole period to every run, a tenth of a re-check.
  std::promise<void> ended;
  auto finished = ended.get_future();
  auto waiter = core::StartThread([&] {
    session->Wait();
    ended.set_value();
  });
  while (waiter && finished.wait_for(100ms) != std::future_status::ready) {
    const app::UpdateState st = session->State();
    if (st.Phase == "checking" || st.Phase == "updating") progress.Show(snapshot(st));
  }
  session->Wait();  // already over, unless the waiting thread could not start
  progress.Finish();
  const app::UpdateState st = session->State();
  if (st.Error.empty()) {
    fmt::print("{} (build {})\n", st.Phase, st.Build);
  } else {
    fmt::print("{}: {}\n", st.Phase, st.Error);
  }
  return st.Phase == "uptodate" || st.Phase == "restarting" ? 0 : 1;
}

}  // namespace
}  // namespace talmora::tools

int main(int argc, char** argv) {
  talmora::tools::Options options;
  if (auto status = talmora::tools::parseArgs(argc, argv, options)) return *status;
  const int status = talmora::tools::run(options);
  // The session's task thread is not joined: it may still be on its way out (its last
  // step is the count that Wait waits on). Ending the way the launcher does, without
  // unwinding, keeps exit from tearing down what that thread is still releasing.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
