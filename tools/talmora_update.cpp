// talmora-update: the update engine without a window, for servers, scripts and players on
// headless machines. Runs one update and exits 0 when the game is up to date.
//
//   talmora-update -game-dir DIR [-cdn URL] [-pubkey HEX]

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/updates.h"
#include "core/build_settings.h"
#include "core/context.h"
#include "manifest/manifest.h"
#include "patcher/http_client.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace talmora::tools {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string gameDir;
  std::string cdn{build::UpdateURL};
  std::string pubkey{build::PublicKey};
};

constexpr const char* usage =
    "Usage of talmora-update:\n"
    "  -cdn string\n"
    "    \tupdate server base URL (default \"{}\")\n"
    "  -game-dir string\n"
    "    \tgame folder to bring up to date (required)\n"
    "  -pubkey string\n"
    "    \tEd25519 public key of the update server, 64 hex digits (default: built in)\n";

// Go-style flags: a dash or two, "=value" or the next argument; stops at the first
// argument that is not an option. Returns the exit status when the process must end.
std::optional<int> parseArgs(int argc, char** argv, Options& out) {
  std::map<std::string, std::string*> flags{
      {"game-dir", &out.gameDir}, {"cdn", &out.cdn}, {"pubkey", &out.pubkey}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name == "h" || name == "help") {
      fmt::print(stderr, usage, build::UpdateURL);
      return 0;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = flags.find(name);
    if (flag == flags.end()) {
      fmt::print(stderr, "flag provided but not defined: -{}\n", name);
      fmt::print(stderr, usage, build::UpdateURL);
      return 2;
    }
    if (!value) {
      if (i + 1 >= argc) {
        fmt::print(stderr, "flag needs an argument: -{}\n", name);
        fmt::print(stderr, usage, build::UpdateURL);
        return 2;
      }
      value = argv[++i];
    }
    *flag->second = *value;
  }
  if (out.gameDir.empty()) {
    fmt::print(stderr, "-game-dir is required\n");
    fmt::print(stderr, usage, build::UpdateURL);
    return 2;
  }
  return std::nullopt;
}

std::string humanBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string phaseName(const app::UpdateState& st) {
  if (st.Verifying) return "verifying";
  if (st.Package == "download") return "downloading package";
  if (st.Package == "install") return "installing package";
  return st.Phase == "updating" ? "downloading" : st.Phase;
}

// Shows phase, percentage, bytes, speed and time left: one rewritten line on a terminal,
// a plain line per second (and per phase change) otherwise.
class progressView {
 public:
  explicit progressView(bool terminal) : terminal_(terminal) {}

  void show(const app::UpdateState& st) {
    const auto now = std::chrono::steady_clock::now();
    const std::string phase = phaseName(st);
    if (phase != lastPhase_) {
      lastPhase_ = phase;
      lastBytes_ = st.BytesDone;
      lastTime_ = now;
      speed_ = 0;
    }
    const double seconds = std::chrono::duration<double>(now - lastTime_).count();
    if (seconds >= 0.5) {
      speed_ = static_cast<double>(st.BytesDone - lastBytes_) / seconds;
      lastBytes_ = st.BytesDone;
      lastTime_ = now;
    }
    std::string line = phase;
    if (st.FilesTotal > 0) line += fmt::format("  {}/{} files", st.FilesDone, st.FilesTotal);
    if (st.BytesTotal > 0) {
      const double pct = 100.0 * static_cast<double>(st.BytesDone) / static_cast<double>(st.BytesTotal);
      line += fmt::format("  {:5.1f}%  {} / {}", pct, humanBytes(st.BytesDone), humanBytes(st.BytesTotal));
      if (speed_ > 0) {
        const double left = static_cast<double>(st.BytesTotal - st.BytesDone) / speed_;
        line += fmt::format("  {}/s  {:.0f}s left", humanBytes(speed_), left);
      }
    }
    if (terminal_) {
      fmt::print("\r\033[K{}", line);
      std::fflush(stdout);
    } else if (line != lastLine_ && now - lastPrint_ >= 1s) {
      fmt::print("{}\n", line);
      std::fflush(stdout);
      lastPrint_ = now;
      lastLine_ = line;
    }
  }

  void done() {
    if (terminal_) fmt::print("\r\033[K");
  }

 private:
  bool terminal_;
  std::string lastPhase_, lastLine_;
  int64_t lastBytes_ = 0;
  double speed_ = 0;
  std::chrono::steady_clock::time_point lastTime_{}, lastPrint_{};
};

int run(const Options& options) {
  // Ctrl-C cancels the run; what it has downloaded stays for the next one.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  platform::HandleStopSignals([cancel = cancel](int) { cancel(); });

  auto updater = std::make_shared<patcher::Updater>();
  updater->BaseURL = options.cdn;
  updater->GameDir = std::filesystem::absolute(options.gameDir).lexically_normal().string();
  updater->Version = std::string(build::Version);
  if (auto key = manifest::ParsePublicKey(options.pubkey)) {
    updater->PubKey.assign(key->begin(), key->end());
  }
  updater->HTTP = patcher::NewHTTPClient();
  updater->Log = core::Logger::ToFile(stderr, core::Level::Info);

  auto session = app::Updates::NewUpdates(
      std::make_shared<app::UpdaterRunner>(updater), updater->Log, nullptr);
  session->Start(ctx);
  progressView view(platform::IsTerminal(stdout));
  while (true) {
    const app::UpdateState st = session->State();
    if (st.Phase != "checking" && st.Phase != "updating") break;
    view.show(st);
    std::this_thread::sleep_for(100ms);
  }
  session->Wait();
  view.done();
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
  return talmora::tools::run(options);
}
