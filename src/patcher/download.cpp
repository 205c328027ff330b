#include "patcher/internal/download.h"

#include <filesystem>
#include <optional>

#include "manifest/manifest.h"
#include "patcher/hashing.h"
#include "patcher/internal/following_hash.h"
#include "patcher/paths.h"
#include "platform/output_file.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

// Stops a body that runs past the manifest size; never leaves this file.
const core::Error errOversize = core::Error::New("body longer than the manifest size");

// From this size on, the check of a download is hashed while it arrives by a thread of its
// own; below it a thread costs more than hashing on the transfer's own thread.
constexpr int64_t followFrom = 4 << 20;

// Passes the body on to the file, and to the digest when there is one, and reports the
// running total after every block.
struct countWriter {
  platform::OutputFile* w = nullptr;
  sha256Stream* hash = nullptr;
  std::function<void(int64_t total)> add;
  int64_t total = 0;

  core::Status write(std::string_view block) {
    if (auto written = w->Write(block); !written) return written;
    if (hash) hash->update(block);
    total += static_cast<int64_t>(block.size());
    add(total);
    return {};
  }
};

// The digest that follows a download's bytes on their way to the file, its part already on
// disk hashed first; none with a Hash setting of its own, or when that part cannot be read
// (the file is then read back whole, as every file once was).
std::optional<sha256Stream> inlineHash(const Updater& u, const std::string& tmp, int64_t onDisk) {
  if (u.Hash) return std::nullopt;
  auto stream = sha256Stream::New();
  if (!stream) return std::nullopt;
  if (onDisk > 0 && !hashFilePrefix(tmp, onDisk, *stream)) return std::nullopt;
  return std::move(*stream);
}

core::Status closeFile(std::optional<platform::OutputFile>& file) {
  if (!file) return {};
  return file->Close();
}

}  // namespace

core::Expected<std::string> download(const Updater& u, const core::Context& ctx,
                                     const manifest::File& f, const addFunc& add) {
  // The temporary file is named by the content hash, so only a plain digest may name it.
  if (!manifest::validHash(f.SHA256)) {
    return core::Failf("{}: {}: bad sha256", ErrInvalidManifest, f.Path);
  }
  const std::string dir = tmpDir(u);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::OsError("mkdir", dir, ec));
  const std::string tmp = (fs::path(dir) / f.SHA256).string();

  int64_t position = 0;
  const setFunc setPos = [&](int64_t next) {
    if (add) add(next - position);
    position = next;
  };
  auto done = retry(u, ctx, [&] { return downloadAttempt(u, ctx, f, tmp, setPos); });
  if (!done) return core::Fail(done.error());
  return tmp;
}

attemptResult downloadAttempt(const Updater& u, const core::Context& ctx, const manifest::File& f,
                              const std::string& tmp, const setFunc& setPos) {
  std::error_code ec;
  int64_t offset = 0;
  if (auto size = fs::file_size(tmp, ec); !ec) offset = static_cast<int64_t>(size);
  if (offset > f.Size) {
    fs::remove(tmp, ec);
    offset = 0;
  }
  // With the default hash, a large file is hashed by a thread that follows the writer,
  // reading the bytes back; a small one as its bytes are written: reading it back cost an
  // open, reads and a close per file, which shows on thousands of small files.
  std::optional<followingHash> follower;
  std::optional<sha256Stream> digest;
  if (!u.Hash && f.Size >= followFrom) {
    follower.emplace(tmp);
  } else {
    digest = inlineHash(u, tmp, offset);
  }
  const setFunc track = [&](int64_t position) {
    setPos(position);
    if (follower) follower->written(position);
  };
  track(offset);
  if (offset < f.Size || f.Size == 0) {
    auto fetched = fetchInto(u, ctx, f, tmp, offset, track, digest ? &*digest : nullptr);
    if (fetched.err) return fetched;
  }
  auto hash = follower ? follower->digest(f.Size) : digest ? digest->finish() : hashFile(u, tmp);
  if (!hash) return {.retry = false, .err = hash.error()};
  if (*hash == f.SHA256) return {};
  fs::remove(tmp, ec);
  setPos(0);
  return {.retry = true, .err = core::Errorf("{}: {}", ErrCorrupt, f.Path)};
}

attemptResult fetchInto(const Updater& u, const core::Context& ctx, const manifest::File& f,
                        const std::string& tmp, int64_t offset, const setFunc& setPos,
                        sha256Stream* hash) {
  auto req = newRequest(u, ctx, "files/" + f.SHA256);
  if (!req) return {.retry = false, .err = req.error()};
  if (offset > 0) req->SetHeader("Range", fmt::format("bytes={}-", offset));
  req->Stall = stallTimeout(u);
  req->Limit = u.Limit;

  std::optional<platform::OutputFile> file;
  int64_t start = offset;
  countWriter counter{.hash = hash, .add = [&](int64_t total) { setPos(start + total); }};

  auto answer =
      sendSorted(u, *req, [&](const ResponseHead& head) -> std::variant<BodyFunc, settled> {
        bool fromStart = false;
        if (head.Status == 200) {
          setPos(0);
          start = 0;
          fromStart = true;
          if (hash) (void)hash->finish();  // the file is written again from its start
        } else if (head.Status == 416) {
          std::error_code ec;
          fs::remove(tmp, ec);
          setPos(0);
          return settled{
              {.retry = true, .err = core::Errorf("{}: bad range for {}", ErrUnreachable, f.Path)}};
        } else if (head.Status != 206 || offset == 0) {
          auto [again, err] = httpStatusError(head);
          return settled{{.retry = again, .err = err}};
        }
        auto opened =
            fromStart ? platform::OutputFile::Create(tmp) : platform::OutputFile::Append(tmp);
        if (!opened) return settled{{.retry = false, .err = opened.error()}, unreadBody::drop};
        file = std::move(*opened);
        counter.w = &*file;
        return BodyFunc([&](std::string_view block) -> core::Status {
          if (auto written = counter.write(block); !written) return written;
          // A server that sends more than the file holds must not fill the disk.
          if (start + counter.total > f.Size) return core::Fail(errOversize);
          return {};
        });
      });
  if (answer.verdict) return *answer.verdict;
  const core::Status& sent = answer.sent;
  auto closed = closeFile(file);
  if (!sent && sent.error() != errOversize) {
    if (!answer.answered) {
      return {.retry = true, .err = core::Errorf("{}: {}", ErrUnreachable, sent.error().Message())};
    }
    return {.retry = true,
            .err = core::Errorf("{}: {}: {}", ErrUnreachable, f.Path, sent.error().Message())};
  }
  if (!closed) {
    return {.retry = true,
            .err = core::Errorf("{}: {}: {}", ErrUnreachable, f.Path, closed.error().Message())};
  }
  if (const int64_t got = start + counter.total; got != f.Size) {
    return {.retry = true,
            .err = core::Errorf("{}: {}: got {} of {} bytes", ErrUnreachable, f.Path, got, f.Size)};
  }
  return {};
}

}  // namespace talmora::patcher
