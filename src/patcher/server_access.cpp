/*
 * Gives the engine's network defaults, builds its requests, retries failed attempts with doubling
 * waits and sorts each answer by its head. getSmall reads a body of at most 64 MiB under its own
 * timeout. It gives the 404, oversized and transport failures their own errors.
 */
#include "patcher/server_access.h"

#include <charconv>

namespace talmora::patcher {
namespace {

using namespace std::chrono_literals;

// Stops a small document's transfer once it passes the limit; never leaves this file.
const core::Error errTooLarge = core::Error::New("document too large");

// Room for a document whose length the server announced, within the limit.
size_t announcedLength(const ResponseHead& head) {
  // An absent, malformed, zero, negative or over-limit length gives 0, so nothing is reserved. The
  // length is only a hint: the body callback in getSmall enforces the limit.
  auto text = head.Header("Content-Length");
  int64_t length = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), length).ec != std::errc{})
    return 0;
  return length > 0 && length <= maxManifestBytes ? static_cast<size_t>(length) : 0;
}

template <class Duration>
std::chrono::nanoseconds orDefault(std::chrono::nanoseconds value, Duration fallback) {
  // A zero or negative setting takes the fallback.
  return value.count() > 0 ? value : std::chrono::nanoseconds(fallback);
}

}  // namespace

HttpClient& httpClient(const Updater& u) { return u.HTTP ? *u.HTTP : defaultHTTPClient(); }

std::chrono::nanoseconds backoff(const Updater& u) { return orDefault(u.Backoff, 500ms); }

std::chrono::nanoseconds stallTimeout(const Updater& u) {
  return orDefault(u.Timing.stallTimeout, 30s);
}

std::chrono::nanoseconds manifestTimeout(const Updater& u) {
  return orDefault(u.Timing.smallTimeout, 20s);
}

std::string_view trimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

core::Expected<Request> newRequest(const Updater& u, const core::Context& ctx,
                                   std::string_view relative) {
  Request req{.Ctx = ctx, .URL = fmt::format("{}/{}", trimSlash(u.BaseURL), relative)};
  if (auto valid = HttpClient::CheckURL(req.URL); !valid) return core::Fail(valid.error());
  req.SetHeader("User-Agent", "TalmoraLauncher/" + u.Version);
  return req;
}

// With a 500 ms backoff, a retryable failure on the first attempt waits 500 ms and one on the
// second waits 1 s. The third attempt's error is returned without a wait.
core::Status retry(const Updater& u, const core::Context& ctx, const attemptFunc& attempt) {
  for (int n = 0;; ++n) {
    attemptResult result = attempt();
    if (!result.err) return {};
    if (!result.retry) return core::Fail(*result.err);
    // This check comes before the last-attempt test, so an ended context reports its own error
    // rather than the attempt's.
    if (auto ended = ctx.Err()) return core::Fail(*ended);
    if (n == attempts - 1) return core::Fail(*result.err);
    if (!core::SleepFor(ctx, backoff(u) * (int64_t{1} << n))) {
      // ErrCanceled stands in if the sleep stopped but the context reports no error.
      return core::Fail(ctx.Err().value_or(core::ErrCanceled));
    }
  }
}

std::pair<bool, core::Error> httpStatusError(const ResponseHead& head) {
  // Any other 4xx counts as final and is not retried.
  const bool again = head.Status == 408 || head.Status == 429 || head.Status >= 500;
  return {again, core::Errorf("{}: {} {}", ErrUnreachable, head.Path, head.StatusText)};
}

sortedAnswer sendSorted(const Updater& u, const Request& req, const sortFunc& sort) {
  sortedAnswer out;
  out.sent = httpClient(u).Do(req, [&](const ResponseHead& head) -> core::Expected<BodyFunc> {
    // This is set before sort runs, so even an answer that sort drops counts as answered.
    out.answered = true;
    auto sorted = sort(head);
    if (auto* body = std::get_if<BodyFunc>(&sorted)) return std::move(*body);
    auto& [verdict, body] = std::get<settled>(sorted);
    out.verdict = verdict;
    // An empty BodyFunc reads the body and throws it away. Returning a failure instead stops the
    // transfer, and a successful verdict carries no error, so ErrCanceled stops it.
    if (body == unreadBody::drain) return BodyFunc{};
    return core::Fail(verdict.err.value_or(core::ErrCanceled));
  });
  return out;
}

core::Expected<std::string> getSmall(const Updater& u, const core::Context& ctx,
                                     std::string_view relative) {
  auto [limited, release] = core::WithTimeout(ctx, manifestTimeout(u));
  // The guard calls the timeout's cancel function on every return path.
  struct Release {
    core::CancelFunc& fn;
    ~Release() { fn(); }
  } releaseOnReturn{release};

  auto req = newRequest(u, limited, relative);
  if (!req) return core::Fail(req.error());
  std::string body;
  std::optional<core::Error> statusErr;
  auto sent = httpClient(u).Do(*req, [&](const ResponseHead& head) -> core::Expected<BodyFunc> {
    if (head.Status != 200) {
      auto [again, err] = httpStatusError(head);
      statusErr = head.Status == 404 ? core::Errorf("{}: {}", err, errNotFound) : err;
      // The error body is drained. statusErr is checked before sent, so the status error wins.
      return BodyFunc{};
    }
    body.reserve(announcedLength(head));
    return BodyFunc([&body](std::string_view block) -> core::Status {
      // The limit is checked before appending, so body never grows past 64 MiB.
      if (static_cast<int64_t>(body.size() + block.size()) > maxManifestBytes) {
        return core::Fail(errTooLarge);
      }
      body.append(block);
      return {};
    });
  });
  // errTooLarge is matched here and replaced with ErrInvalidManifest, so it never leaves this
  // file.
  if (!sent && sent.error() == errTooLarge) {
    return core::Failf("{}: {} too large", ErrInvalidManifest, relative);
  }
  if (statusErr) return core::Fail(*statusErr);
  // Only the message of any other transport failure is kept, behind ErrUnreachable.
  if (!sent) return core::Failf("{}: {}", ErrUnreachable, sent.error().Message());
  return body;
}

}  // namespace talmora::patcher
