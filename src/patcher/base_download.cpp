#include "patcher/internal/base_download.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <thread>

#include "core/atomic_file.h"
#include "core/text.h"
#include "core/thread_start.h"
#include "patcher/paths.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace fs = std::filesystem;
namespace {

// Stops a transfer once the wanted bytes are in; not an error for the caller.
const core::Error errEnough = core::Error::New("enough bytes");

std::chrono::nanoseconds saveEvery(const Updater& u) {
  return u.Timing.saveEvery > std::chrono::nanoseconds::zero() ? u.Timing.saveEvery
                                                               : std::chrono::seconds(1);
}

// What base.zip.complete holds: the package that base.zip is, whole, and the file's
// last-write time then, so that a file written since by anything else is not trusted.
std::string completeRecord(const manifest::Base& base, int64_t mtime) {
  return fmt::format(R"({{"sha256":"{}","size":{},"mtime":{}}})", base.SHA256, base.Size, mtime);
}

// True when an earlier run fetched this very package whole and the file is still as it
// left it; its content is checked by the digest afterwards like any download's.
bool downloadComplete(const Updater& u, const manifest::Base& base) {
  auto record = core::ReadFile(baseCompletePath(u), 4096);
  if (!record) return false;
  auto st = platform::Stat(baseZipPath(u));
  return st && st->Size == base.Size && *record == completeRecord(base, st->MTime);
}

// Records that base.zip now holds the whole package; without the record (it could not be
// written) the next run only fetches it again.
void markComplete(const Updater& u, const manifest::Base& base) {
  if (auto st = platform::Stat(baseZipPath(u))) {
    (void)core::WriteFileAtomic(baseCompletePath(u), completeRecord(base, st->MTime));
  }
}

attemptResult transportFailure(const core::Error& err) {
  return {true, core::Errorf("{}: {}", ErrUnreachable, err.Message())};
}

}  // namespace

std::pair<int64_t, int64_t> segBounds(int64_t size, int64_t segLen, int i) {
  const int64_t first = static_cast<int64_t>(i) * segLen;
  return {first, std::min(first + segLen, size)};
}

int segmentCount(const Updater& u, int64_t size) {
  int64_t n = u.BaseSegments < 1 ? defaultBaseSegments : u.BaseSegments;
  return static_cast<int>(std::min(n, size));
}

baseDL::baseDL(const Updater& u, const manifest::Base& info, platform::PositionalFile& f,
               tracker& trk, int segmentCount)
    : u(u),
      info(info),
      f(f),
      trk(trk),
      n(segmentCount),
      segLen((info.Size + segmentCount - 1) / segmentCount),
      done(static_cast<size_t>(segmentCount), 0) {}

void baseDL::add(int i, int64_t count) {
  {
    std::lock_guard lock(mu);
    done[static_cast<size_t>(i)] += count;
  }
  trk.bytes(count, "");
}

int64_t baseDL::doneOf(int i) const {
  std::lock_guard lock(mu);
  return done[static_cast<size_t>(i)];
}

int64_t baseDL::doneTotal() const {
  std::lock_guard lock(mu);
  return std::accumulate(done.begin(), done.end(), int64_t{0});
}

void baseDL::resetDone() {
  std::lock_guard lock(mu);
  std::fill(done.begin(), done.end(), 0);
}

void baseDL::loadProgress() {
  auto bytes = core::ReadFile(baseProgressPath(u), 1 << 20);
  if (!bytes) return;
  auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object()) return;
  try {
    if (doc.at("sha256").get<std::string>() != info.SHA256) return;
    // Only integers: the JSON reader would cut 100.5 down and turn 1e300 into anything.
    const auto& size = doc.at("size");
    if (!size.is_number_integer() || size.get<int64_t>() != info.Size) return;
    const auto& counts = doc.at("segs");
    if (!counts.is_array() || counts.size() != static_cast<size_t>(n)) return;
    std::vector<int64_t> segs;
    for (int i = 0; i < n; ++i) {
      const auto& count = counts[static_cast<size_t>(i)];
      if (!count.is_number_integer() ||
          (count.is_number_unsigned() && count.get<uint64_t>() > INT64_MAX)) {
        return;
      }
      segs.push_back(count.get<int64_t>());
      auto [first, end] = segBounds(info.Size, segLen, i);
      if (segs[i] < 0 || segs[i] > end - first) return;
    }
    std::lock_guard lock(mu);
    done = segs;
  } catch (const nlohmann::json::exception&) {
    // A record of the wrong shape is not trusted; the download starts over.
  }
}

void baseDL::save() {
  std::string record;
  {
    std::lock_guard lock(mu);
    record = fmt::format(R"({{"sha256":"{}","size":{},"segs":[{}]}})", info.SHA256, info.Size,
                         fmt::join(done, ","));
  }
  (void)core::WriteFileAtomic(baseProgressPath(u), record);
}

core::Status baseDL::segments(const core::Context& ctx) {
  auto [derived, cancel] = core::WithCancel(ctx);
  std::mutex errMu;  // guards firstError
  std::optional<core::Error> firstError;
  auto fail = [&, cancel = cancel](const core::Error& err) {
    {
      std::lock_guard lock(errMu);
      if (!firstError) firstError = err;
    }
    cancel();
  };
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto task = core::StartThread([&, i, derived = derived] {
        if (auto ok = segment(derived, i); !ok) fail(ok.error());
      });
      if (!task) {
        // The segments already started stop on the cancelled context and are joined below.
        fail(task.error());
        break;
      }
      tasks.push_back(std::move(*task));
    }
  }
  cancel();
  if (firstError) return core::Fail(*firstError);
  if (auto err = ctx.Err()) return core::Fail(*err);
  return {};
}

core::Status baseDL::segment(const core::Context& ctx, int i) {
  auto [first, end] = segBounds(info.Size, segLen, i);
  int failures = 0;
  while (true) {
    const int64_t have = doneOf(i);
    if (first + have >= end) return {};
    attemptResult attempt = segmentAttempt(ctx, i, first + have, end);
    if (!attempt.err) return {};
    if (!attempt.retry || ctx.Done()) return core::Fail(*attempt.err);
    if (doneOf(i) > have) {
      failures = 0;
    } else if (++failures == 3) {
      return core::Fail(*attempt.err);
    }
    if (!core::SleepFor(ctx, backoff(u) * (int64_t{1} << failures))) {
      return core::Fail(*ctx.Err());
    }
  }
}

attemptResult baseDL::segmentAttempt(const core::Context& ctx, int i, int64_t off, int64_t end) {
  auto [attemptCtx, cancel] = core::WithCancel(ctx);
  auto req = newRequest(u, attemptCtx, info.Key);
  if (!req) return {false, req.error()};
  req->SetHeader("Range", fmt::format("bytes={}-{}", off, end - 1));
  req->Stall = stallTimeout(u);
  req->Limit = u.Limit;
  std::optional<core::Error> writeError;
  auto answer =
      sendSorted(u, *req, [&](const ResponseHead& head) -> std::variant<BodyFunc, settled> {
        if (head.Status == 206) {
          const std::string range = head.Header("Content-Range").value_or("");
          if (!range.starts_with(fmt::format("bytes {}-", off))) {
            return settled{{false, core::Errorf("{}: unexpected Content-Range {}", ErrUnreachable,
                                                core::Quote(range))},
                           unreadBody::drop};
          }
          return BodyFunc([&](std::string_view block) -> core::Status {
            block = block.substr(0, static_cast<size_t>(end - off));
            if (auto ok = f.WriteAt(block, off); !ok) {
              writeError = ok.error();
              return ok;
            }
            add(i, static_cast<int64_t>(block.size()));
            off += static_cast<int64_t>(block.size());
            if (off >= end) return core::Fail(errEnough);
            return {};
          });
        }
        if (head.Status == 200) {
          return settled{{false, core::Errorf("{}: server ignored a Range request for the package",
                                              ErrUnreachable)},
                         unreadBody::drop};
        }
        auto [retryable, err] = httpStatusError(head);
        return settled{{retryable, err}, unreadBody::drop};
      });
  cancel();
  if (writeError) return {false, *writeError};
  if (answer.verdict) return *answer.verdict;
  if (off >= end) return {};
  if (!answer.sent && !answer.answered) return transportFailure(answer.sent.error());
  return {true, core::Errorf("{}: package segment {} ended early", ErrUnreachable, i)};
}

core::Status baseDL::stream(const core::Context& ctx) {
  int64_t reported = 0;  // bytes the current try has reported; taken back by the next
  return retry(u, ctx, [&]() -> attemptResult {
    auto [tryCtx, cancel] = core::WithCancel(ctx);
    trk.bytes(-reported, "");
    reported = 0;
    auto req = newRequest(u, tryCtx, info.Key);
    if (!req) return {false, req.error()};
    req->Stall = stallTimeout(u);
    req->Limit = u.Limit;
    auto answer =
        sendSorted(u, *req, [&](const ResponseHead& head) -> std::variant<BodyFunc, settled> {
          if (head.Status != 200) {
            auto [retryable, err] = httpStatusError(head);
            return settled{{retryable, err}, unreadBody::drop};
          }
          return BodyFunc([&](std::string_view block) -> core::Status {
            block = block.substr(0, static_cast<size_t>(info.Size - reported));
            auto written = f.WriteAt(block, reported);
            if (written) {
              reported += static_cast<int64_t>(block.size());
              trk.bytes(static_cast<int64_t>(block.size()), "");
            }
            if (!written) return written;
            if (reported >= info.Size) return core::Fail(errEnough);
            return {};
          });
        });
    cancel();
    if (answer.verdict) return *answer.verdict;
    if (reported >= info.Size) return {};
    const core::Status& status = answer.sent;
    if (!status && !answer.answered) return transportFailure(status.error());
    const std::string why = status ? "unexpected EOF" : status.error().Message();
    return {true, core::Errorf("{}: package: {}", ErrUnreachable, why)};
  });
}

core::Expected<bool> probeRange(const Updater& u, const core::Context& ctx,
                                const manifest::Base& base) {
  bool ranges = false;
  auto ok = retry(u, ctx, [&]() -> attemptResult {
    auto req = newRequest(u, ctx, base.Key);
    if (!req) return {false, req.error()};
    req->SetHeader("Range", "bytes=0-0");
    // The body is never read: the head alone answers the probe.
    auto answer =
        sendSorted(u, *req, [&](const ResponseHead& head) -> std::variant<BodyFunc, settled> {
          if (head.Status == 200) {
            ranges = false;
            return settled{};
          }
          if (head.Status == 206) {
            ranges =
                head.Header("Content-Range").value_or("").ends_with(fmt::format("/{}", base.Size));
            if (ranges) return settled{};
            return settled{
                {false, core::Errorf("{}: package size on the server differs from base.json",
                                     ErrUnreachable)}};
          }
          auto [retryable, err] = httpStatusError(head);
          return settled{{retryable, err}};
        });
    if (answer.verdict) return *answer.verdict;
    if (!answer.sent) return transportFailure(answer.sent.error());
    return {};
  });
  if (!ok) return core::Fail(ok.error());
  return ranges;
}

namespace {

core::Status runSegments(const Updater& u, const core::Context& ctx, baseDL& dl) {
  {
    auto saver = core::StartThread([&](std::stop_token stop) {
      // A sleep that a stop request cuts short: the condition variable is never notified
      // and its predicate is never true, so each wait ends only when saveEvery has passed
      // or request_stop wakes it through the stop token. this_thread::sleep_for would hold
      // up the join below for up to a whole period.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (true) {
        cv.wait_for(lock, stop, saveEvery(u), [] { return false; });
        if (stop.stop_requested()) return;
        dl.save();
      }
    });
    if (!saver) return core::Fail(saver.error());
    auto result = dl.segments(ctx);
    saver->request_stop();
    saver->join();
    dl.save();
    if (!result) return result;
  }
  std::error_code ec;
  fs::remove(baseProgressPath(u), ec);
  return {};
}

}  // namespace

core::Status downloadBase(const Updater& u, const core::Context& ctx, const manifest::Base& base,
                          const ProgressFunc& progress) {
  const int n = segmentCount(u, base.Size);
  tracker trk("package-download", 0, base.Size, progress);
  if (downloadComplete(u, base)) {
    trk.bytes(base.Size, "");
    return {};
  }
  std::error_code ec;
  fs::remove(baseCompletePath(u), ec);  // a record of another package, or of a lost file
  auto ranges = probeRange(u, ctx, base);
  if (!ranges) return core::Fail(ranges.error());
  const std::string path = baseZipPath(u);
  const auto existing = fs::file_size(path, ec);
  const bool fileFits = !ec && static_cast<int64_t>(existing) == base.Size;
  if (!fileFits) fs::remove(path, ec);
  auto file = platform::PositionalFile::Open(path);
  if (!file) return core::Fail(file.error());
  baseDL dl(u, base, *file, trk, n);
  if (*ranges && fileFits) dl.loadProgress();
  if (auto sized = file->Truncate(base.Size); !sized) return sized;
  // The package's space is taken now rather than as segments arrive, so that the disk check
  // may count a file left by an interrupted run in full.
  if (auto reserved = file->Allocate(base.Size); !reserved) {
    if (core::ErrorCode(reserved.error()) == std::errc::no_space_on_device) {
      return core::Failf("{}: {}", ErrDiskSpace, reserved.error());
    }
    return reserved;
  }
  trk.bytes(dl.doneTotal(), "");
  auto fetched = *ranges ? runSegments(u, ctx, dl) : dl.stream(ctx);
  if (!fetched) return fetched;
  // Written only now: a run that stops during the check or the unpacking keeps a package
  // the next run does not fetch again.
  markComplete(u, base);
  return {};
}

}  // namespace talmora::patcher
