// Every exchange of the engine with the update server: building requests, retrying with
// back-off, classifying statuses, fetching small documents and the signed manifest.
// Safe from many threads at once; they share only the HTTP client.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/http_client.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// Marks an HTTP 404 beside ErrUnreachable, so a caller can tell a missing document apart.
inline const core::Error errNotFound = core::Error::New("not found on the update server");

inline constexpr int attempts = 3;
inline constexpr int64_t maxManifestBytes = int64_t{64} << 20;

// What one attempt came to: success (no error), or an error and whether another attempt
// may cure it.
struct attemptResult {
  bool retry = false;
  std::optional<core::Error> err;
};
using attemptFunc = std::function<attemptResult()>;

// The HTTP setting, or the process-wide client without timeouts of its own.
[[nodiscard]] HttpClient& httpClient(const Updater& u);
// Backoff, or 500 ms when it is zero or below.
[[nodiscard]] std::chrono::nanoseconds backoff(const Updater& u);
// How long a body may deliver nothing before its transfer is dropped (30 s).
[[nodiscard]] std::chrono::nanoseconds stallTimeout(const Updater& u);
// The limit on one small document exchange, body included (20 s).
[[nodiscard]] std::chrono::nanoseconds manifestTimeout(const Updater& u);

// BaseURL without its trailing slashes.
[[nodiscard]] std::string_view trimSlash(std::string_view url);
// A GET of BaseURL + "/" + `relative`, bound to `ctx`, with User-Agent
// "TalmoraLauncher/<Version>" and no other header. A malformed URL is returned unwrapped.
[[nodiscard]] core::Expected<Request> newRequest(const Updater& u, const core::Context& ctx,
                                                 std::string_view relative);
// Runs `attempt` up to three times, waiting one back-off after the first failure and two
// after the second, while it fails with its retry flag set. Returns the context's own error
// once the context has ended, else the last attempt's error.
[[nodiscard]] core::Status retry(const Updater& u, const core::Context& ctx,
                                 const attemptFunc& attempt);
// "update server unreachable: <path> <status>"; the flag says whether the status is worth
// another attempt (408, 429, 500 and above).
[[nodiscard]] std::pair<bool, core::Error> httpStatusError(const ResponseHead& head);
// What happens to the body of an answer that settled the attempt by its head alone.
enum class unreadBody {
  drain,  // read and thrown away, so the connection can serve the next request
  drop,   // the transfer is stopped with the verdict's error
};
// An answer that settles its attempt without a body to keep: the attempt's result (success
// too, for a probe) and what happens to the body.
struct settled {
  attemptResult verdict;
  unreadBody body = unreadBody::drain;
};
// Sorts an answer by its head: where its body goes, or what the attempt came to.
using sortFunc = std::function<std::variant<BodyFunc, settled>(const ResponseHead&)>;
// What one sorted exchange came to.
struct sortedAnswer {
  core::Status sent;                     // what the client returned
  bool answered = false;                 // a final head arrived
  std::optional<attemptResult> verdict;  // set when the head settled the attempt
};
// Sends `req` and lets `sort` decide on the answer's head. A settled answer that drops its
// body fails the transfer with the verdict's error, or with a plain stop when it succeeded.
[[nodiscard]] sortedAnswer sendSorted(const Updater& u, const Request& req, const sortFunc& sort);

// The whole body of a small document (at most 64 MiB, within 20 s). A 404 wraps both
// ErrUnreachable and errNotFound; an oversized body wraps ErrInvalidManifest.
[[nodiscard]] core::Expected<std::string> getSmall(const Updater& u, const core::Context& ctx,
                                                   std::string_view relative);
// manifest.json, its signature checked against PubKey, then parsed and validated. Fetching
// and signature failures are tried three times; a document that does not parse, once.
[[nodiscard]] core::Expected<manifest::Manifest> fetchManifest(const Updater& u,
                                                               const core::Context& ctx);
// The same in two steps, for a caller with other work to do beside the validation: the
// signed manifest decoded but not yet validated, and the validation that must pass before
// anything uses it (failing as fetchManifest would).
[[nodiscard]] core::Expected<manifest::Manifest> fetchUncheckedManifest(const Updater& u,
                                                                        const core::Context& ctx);
[[nodiscard]] core::Status checkManifest(const manifest::Manifest& m);

}  // namespace talmora::patcher
