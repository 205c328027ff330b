/*
 * Maintains the site folder on disk by writing under a temporary name from TempFor and renaming
 * over the final name. AddContent copies a source through copyInto, then re-measures and re-hashes
 * the copy before moving it, and discards the temporary file on any failure. CurrentBuild and
 * HasContent only read the folder. PublishDocument relies on core::WriteFileAtomic for each of its
 * two files.
 */
#include "tools/publish/site.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/atomic_file.h"
#include "patcher/hashing.h"
#include "patcher/server_access.h"
#include "platform/file_reader.h"
#include "platform/process.h"

namespace talmora::publish {
namespace fs = std::filesystem;
namespace {

// One MiB, used as the read and write block for copies.
constexpr size_t copyBlock = size_t{1} << 20;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Copies block by block and checks the context before each read, so a cancelled copy stops within
// one block. The target must not already exist.
core::Status copyInto(const core::Context& ctx, const fs::path& source, const fs::path& target) {
  auto in = platform::FileReader::Open(source.string());
  if (!in) return core::Fail(in.error());
  // "x": a name that exists already belongs to someone else; never write through it.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wbx"));
  if (!out) return core::Fail(core::OsError("create", target.string(), errno));
  std::vector<unsigned char> buffer(copyBlock);
  while (true) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto n = in->Read(buffer);
    if (!n) return core::Fail(n.error());
    if (*n > 0 && std::fwrite(buffer.data(), 1, *n, out.get()) != *n) {
      return core::Fail(core::OsError("write", target.string(), errno));
    }
    // A short read is taken as end of file. A 2.5 MiB source reads 1, 1, then 0.5 MiB and stops. A
    // source of exactly 2 MiB needs a third read that returns 0.
    if (*n < buffer.size()) break;
  }
  // release hands the FILE to fclose so the deleter does not close it again. A failing close,
  // which can report buffered write errors, is returned rather than lost.
  if (std::fclose(out.release()) != 0)
    return core::Fail(core::OsError("close", target.string(), errno));
  return {};
}

// Renames `tmp` onto `target`, removing `tmp` when that fails.
core::Status moveIntoPlace(const fs::path& tmp, const fs::path& target) {
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (!ec) return {};
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return core::Fail(core::OsError("rename", tmp.string() + " " + target.string(), ec));
}

}  // namespace

fs::path Site::Local(std::string_view relative) const { return root / fs::path(relative); }

std::string Site::ContentKey(std::string_view sha256) { return fmt::format("files/{}", sha256); }

std::string Site::BaseKey(int64_t build) { return fmt::format("base/base-{}.zip", build); }

// The process id and an atomic per-process counter keep names apart across processes and threads:
// a target files/ab12 might get .ab12.4120-0.tmp.
fs::path Site::TempFor(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  return target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(),
                                            platform::CurrentProcessId(), counter++);
}

core::Expected<std::optional<int64_t>> Site::CurrentBuild() const {
  const fs::path path = Local(manifestName);
  std::error_code ec;
  // Only a definite "does not exist" means there is no manifest. An error from exists falls
  // through to the read, which reports it.
  if (!fs::exists(path, ec) && !ec) return std::optional<int64_t>();
  auto bytes = core::ReadFile(path.string(), patcher::maxManifestBytes);
  if (!bytes) return core::Fail(bytes.error());
  auto m = manifest::Parse(*bytes);
  if (!m) return core::Fail(m.error());
  return std::optional<int64_t>(m->Build);
}

bool Site::HasContent(std::string_view sha256, int64_t size) const {
  std::error_code ec;
  const auto have = fs::file_size(Local(ContentKey(sha256)), ec);
  // A file of another size counts as absent, as does any stat error.
  return !ec && static_cast<int64_t>(have) == size;
}

core::Status Site::AddContent(const core::Context& ctx, const fs::path& source,
                              std::string_view sha256, int64_t size) const {
  const fs::path target = Local(ContentKey(sha256));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::Fail(core::OsError("mkdir", target.parent_path().string(), ec));
  const fs::path tmp = TempFor(target);
  auto checked = [&]() -> core::Status {
    if (auto copied = copyInto(ctx, source, tmp); !copied) return copied;
    // ec is set here but checked only after hashing, in the combined test below.
    const auto written = fs::file_size(tmp, ec);
    auto digest = patcher::sha256File(tmp.string(), ctx);
    if (!digest) return core::Fail(digest.error());
    // Any mismatch, including a failed stat, is reported as the source having changed since it was
    // hashed.
    if (ec || static_cast<int64_t>(written) != size || *digest != sha256) {
      return core::Failf("{} changed while the release was being made", source.string());
    }
    return {};
  }();
  if (!checked) {
    // ec is reused here and a failure to remove tmp goes unreported; the copy's own error is what
    // is returned.
    fs::remove(tmp, ec);
    return checked;
  }
  return moveIntoPlace(tmp, target);
}

core::Status Site::PublishDocument(std::string_view name, std::string_view document,
                                   std::string_view signature) const {
  // The launcher fetches the document and then its signature and tries again when they
  // do not match, so the short moment between the two renames costs a player one retry.
  if (auto ok = core::WriteFileAtomic(Local(name).string(), document); !ok) return ok;
  return core::WriteFileAtomic(Local(std::string(name) + std::string(signatureSuffix)).string(),
                               signature);
}

}  // namespace talmora::publish
