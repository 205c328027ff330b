// The update engine's public contract: settings, progress, outcome and error classes.
// `Run` runs on the caller's thread and ends every worker thread it starts before it
// returns. Runs on one game folder exclude each other, across processes too: a second one
// ends at once with ErrUpdateInProgress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"

namespace talmora::patcher {

inline const core::Error ErrNotConfigured = core::Error::New("updates not configured");
inline const core::Error ErrUnreachable = core::Error::New("update server unreachable");
inline const core::Error ErrInvalidManifest = core::Error::New("invalid update manifest");
inline const core::Error ErrRollback =
    core::Error::New("update manifest is older than the installed build");
inline const core::Error ErrCorrupt =
    core::Error::New("downloaded file does not match its signed hash");
inline const core::Error ErrDiskSpace = core::Error::New("not enough free disk space");
// Another run, in this process or another, is changing the same game folder.
inline const core::Error ErrUpdateInProgress =
    core::Error::New("another update of this game folder is in progress");

// A file that could not be replaced or deleted; unwraps to the OS error.
struct LockedError : core::ErrorNode {
  std::string Path;
  core::Error Err = core::Error::New("");
};
[[nodiscard]] core::Error NewLockedError(std::string path, core::Error err);

// A snapshot of one engine phase: "verifying", "downloading", "package-download",
// "package-install".
struct Progress {
  std::string Phase;
  int FilesDone = 0;
  int FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  std::string Current;
};
// Called on worker threads, one call at a time and in order; must return quickly.
using ProgressFunc = std::function<void(const Progress&)>;

struct Result {
  int64_t Build = 0;
  int FilesUpdated = 0;
  int FilesDeleted = 0;
  int64_t BytesDownloaded = 0;
  bool RestartRequired = false;
  bool BaseInstalled = false;
};

class HttpClient;  // made by NewHTTPClient; shared by every worker
class tokenBucket;

// The bytes per second that the file downloads and package segments of a run may take
// together, however many run at once; the small signed documents are not limited. Any
// thread may change it, also while a run goes: a change applies within a second. Without a
// limit (0, the default) a transfer pays no more than one atomic read.
class RateLimit {
 public:
  explicit RateLimit(int64_t bytesPerSecond = 0);
  ~RateLimit();
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  // 0 or below: no limit.
  void Set(int64_t bytesPerSecond);
  [[nodiscard]] int64_t Get() const;
  // The bucket the engine's transfers draw from.
  [[nodiscard]] tokenBucket& Bucket() const { return *bucket; }

 private:
  std::unique_ptr<tokenBucket> bucket;
};

// Durations the engine fixes; zero takes the default. Tests set them smaller.
struct Timings {
  std::chrono::nanoseconds stallTimeout{};  // 30 s without a completed read
  std::chrono::nanoseconds smallTimeout{};  // 20 s for a signed document and its signature
  std::chrono::nanoseconds saveEvery{};     // 1 s between base package resume records
};

// Bytes per second from "<number>[K|M|G]" (the suffix in either case, powers of 1024; a
// number may have a fraction, "1.5M"). "0" means no limit. Anything else, a negative or a
// rate past 2^53, is an error.
[[nodiscard]] core::Expected<int64_t> ParseRate(std::string_view text);

// Settings. The caller owns them and does not change them while Run executes. Zero
// values take their defaults at the point of use; defaults are never written back.
struct Updater {
  std::string BaseURL;
  std::string GameDir;
  std::string Version;
  std::vector<unsigned char> PubKey;  // exactly 32 bytes, or updates are not configured
  std::string SelfExe;
  std::shared_ptr<HttpClient> HTTP;    // null: a client without timeouts of its own
  core::Logger Log;                    // default: discards
  std::chrono::nanoseconds Backoff{};  // <= 0: 500 ms
  std::function<core::Expected<std::string>(const std::string& path)> Hash;
  int BaseSegments = 0;  // < 1: 8
  std::function<core::Expected<uint64_t>(const std::string& folder)> FreeSpace;
  Timings Timing;
  // Null: no limit. The object stays for the run; its rate may change at any time.
  std::shared_ptr<RateLimit> Limit;

  // One whole update. The Result holds what was reached, also on failure. Holds the game
  // folder's update lock from the key check to its return.
  [[nodiscard]] std::pair<Result, std::optional<core::Error>> Run(
      const core::Context& ctx, const ProgressFunc& progress) const;
  // The build recorded in state.json; 0 when missing, unreadable or damaged.
  [[nodiscard]] int64_t InstalledBuild() const;
};

// The key built into the launcher, or empty when its text does not parse.
[[nodiscard]] std::vector<unsigned char> EmbeddedKey();
// Removes TalmoraLauncher.old.exe from the game folder, ignoring every failure.
void CleanupOld(const std::string& gameDir);

}  // namespace talmora::patcher
