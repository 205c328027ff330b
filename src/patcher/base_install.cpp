/*
 * Decides whether the game needs its base package and installs it. needsBase asks for the base
 * only when the client executable is absent. installBase then fetches and verifies the signed base
 * description, makes the tmp folder, checks free space, downloads and verifies the package, and
 * unpacks it into the game folder. When the package's bytes prove wrong it is deleted and
 * downloaded again, at most twice in all. The package and its progress files are removed
 * afterwards unless the context stopped the unpacking, so an interrupted run resumes from the same
 * package.
 */
#include "patcher/internal/base_install.h"

#include <filesystem>

#include "patcher/base_extract.h"
#include "patcher/internal/base_download.h"
#include "patcher/paths.h"
#include "patcher/server_access.h"
#include "platform/filesystem.h"

namespace talmora::patcher {
namespace fs = std::filesystem;
namespace {

// 2^30 bytes, so the "GB" in the disk-space message counts binary gigabytes.
constexpr double bytesPerGB = 1073741824.0;

// A FreeSpace hook on the Updater, when set, replaces the platform query for the game folder.
core::Expected<uint64_t> freeSpace(const Updater& u) {
  return u.FreeSpace ? u.FreeSpace(u.GameDir) : platform::FreeDiskSpace(u.GameDir);
}

// A missing document (404) is final; any other failure is worth another try.
attemptResult smallFailure(const core::Error& err) { return {!core::Is(err, errNotFound), err}; }

}  // namespace

bool needsBase(const Updater& u) {
  std::error_code ec;
  // Any status other than not_found, including one that could not be read, counts as installed.
  const auto st = fs::status(localPath(u, clientExe), ec);
  return st.type() == fs::file_type::not_found;
}

core::Expected<manifest::Base> fetchBase(const Updater& u, const core::Context& ctx) {
  // Without a 32-byte key the call fails at once, before any request.
  if (u.PubKey.size() != 32) return core::Fail(ErrNotConfigured);
  manifest::Base base;
  auto ok = retry(u, ctx, [&]() -> attemptResult {
    auto doc = getSmall(u, ctx, "base.json");
    if (!doc) return smallFailure(doc.error());
    auto sig = getSmall(u, ctx, "base.json.sig");
    if (!sig) return smallFailure(sig.error());
    const std::string_view key(reinterpret_cast<const char*>(u.PubKey.data()), u.PubKey.size());
    // A bad signature is retried; a signed document that does not parse is final.
    if (auto verified = manifest::Verify(key, *doc, *sig); !verified) {
      return {true, core::Errorf("{}: base: {}", ErrInvalidManifest, verified.error().Message())};
    }
    auto parsed = manifest::ParseBase(*doc);
    if (!parsed)
      return {false, core::Errorf("{}: {}", ErrInvalidManifest, parsed.error().Message())};
    base = std::move(*parsed);
    return {};
  });
  if (!ok) return core::Fail(ok.error());
  return base;
}

core::Status checkDiskSpace(const Updater& u, const manifest::Base& base) {
  auto free = freeSpace(u);
  if (!free) {
    // A failed query never blocks installation; only a measured shortfall does.
    u.Log.Warn("cannot query free disk space, skipping the check", {{"err", free.error()}});
    return {};
  }
  uint64_t need = static_cast<uint64_t>(base.Size) * diskFactorNum / diskFactorDen;
  std::error_code ec;
  const auto have = fs::file_size(baseZipPath(u), ec);
  // Bytes of a partial package already on disk count toward the need: with 30 GB needed and 10 GB
  // downloaded, 20 GB must be free. std::min keeps the subtraction from wrapping, and a file
  // larger than the package is not counted.
  if (!ec && have <= static_cast<uint64_t>(base.Size)) need -= std::min(need, have);
  if (*free < need) {
    return core::Failf("{}: the game needs {:.1f} GB free on this drive, only {:.1f} GB available",
                       ErrDiskSpace, static_cast<double>(need) / bytesPerGB,
                       static_cast<double>(*free) / bytesPerGB);
  }
  return {};
}

// Errors are ignored, so each of the three files is removed independently of the others.
void discardBase(const Updater& u) {
  std::error_code ec;
  fs::remove(baseZipPath(u), ec);
  fs::remove(baseProgressPath(u), ec);
  fs::remove(baseCompletePath(u), ec);
}

core::Status installBase(const Updater& u, const core::Context& ctx, const ProgressFunc& progress,
                         hashCache* learned) {
  auto base = fetchBase(u, ctx);
  if (!base) return core::Fail(base.error());
  std::error_code ec;
  fs::create_directories(tmpDir(u), ec);
  if (ec) return core::Fail(core::OsError("mkdir", tmpDir(u), ec));
  if (auto ok = checkDiskSpace(u, *base); !ok) return ok;
  for (int download = 1;; ++download) {
    if (auto ok = downloadBase(u, ctx, *base, progress); !ok) return ok;
    auto verified = verifyBase(u, ctx, *base);
    if (verified) break;
    // Only wrong bytes condemn the package. A check that was cancelled or could not read
    // the file leaves it, whole, for the next run.
    if (!core::Is(verified.error(), ErrCorrupt)) return verified;
    discardBase(u);
    // After the second wrong package, the corrupt error is returned instead of downloading a third
    // time.
    if (download == 2) return verified;
    u.Log.Warn("base package failed verification, downloading it again");
  }
  auto extracted = extractBase(u, ctx, baseZipPath(u), progress, learned);
  // An unpacking stopped by the context starts again from this package next time; any
  // other outcome is final for it.
  if (!extracted && ctx.Done()) return extracted;
  // Reached on success and on any failure not caused by the context, so a package that could not
  // be unpacked is never reused.
  discardBase(u);
  if (!extracted) return extracted;
  u.Log.Info("base package installed", {{"build", base->Build}, {"bytes", base->Size}});
  return {};
}

}  // namespace talmora::patcher
