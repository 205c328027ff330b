/*
 * Packs one build's files into a zip that is written to a temporary file, then sized, hashed,
 * checked against the base rules and renamed into place only when every step succeeds.
 * WriteBasePackage drives this: pack opens the archive, and addEntry registers each file as a
 * source and picks its compression and attributes. zip_close then reads all the sources and writes
 * the archive, calling back into packState for progress and cancellation. CheckBaseFiles stands
 * apart and runs before anything is written.
 */
#include "tools/publish/base_package.h"

#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/text.h"
#include "patcher/base_extract.h"
#include "patcher/hashing.h"
#include "patcher/paths.h"

namespace talmora::publish {
namespace fs = std::filesystem;
namespace {

// Compressibility is judged on the start of each file: enough to recognise media and
// archives that deflate cannot shrink, cheap next to compressing the whole file twice.
constexpr size_t sampleBytes = 128 * 1024;
// Deflate must save at least this share of a sample to be used.
constexpr double worthDeflating = 0.95;
// Marks the external attributes as Unix ones, so their high 16 bits are read as a file mode.
constexpr uint8_t opsysUnix = ZIP_OPSYS_UNIX;

// Compresses at most the first 128 KiB at level 1 and keeps deflate only if that saves more than
// 5%. For example, 100000 bytes that shrink to 96000 fail the test because 96000 is not below
// 95000, so the file is stored. An empty or unreadable file, or a failed compress2, also falls
// back to storing.
bool deflateHelps(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> sample(sampleBytes);
  in.read(sample.data(), static_cast<std::streamsize>(sample.size()));
  const auto n = static_cast<uLong>(in.gcount());
  if (n == 0) return false;
  // compressBound is the worst-case output size, so compress2 cannot run out of room.
  std::vector<Bytef> out(compressBound(n));
  uLongf outSize = out.size();
  if (compress2(out.data(), &outSize, reinterpret_cast<const Bytef*>(sample.data()), n, 1) !=
      Z_OK) {
    return false;
  }
  return static_cast<double>(outSize) < worthDeflating * static_cast<double>(n);
}

// Unix file type and permission bits, as the launcher's entry check reads them.
uint32_t unixAttributes(const fs::path& path) {
  std::error_code ec;
  const auto perms = fs::status(path, ec).permissions();
  // If the file's status cannot be read, 0644 is used; the 0777 mask drops setuid, setgid and
  // sticky bits.
  const uint32_t mode = ec ? 0644u : static_cast<uint32_t>(perms) & 0777u;
  // 0100000 is the Unix regular-file type, shifted into the upper half where zip keeps Unix modes:
  // 0755 becomes 0100755 << 16.
  return (0100000u | mode) << 16;
}

// If pack returns early, the archive is discarded without being written; after a successful
// zip_close it has already been freed, so pack releases it instead.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Lives on pack's stack, which outlasts every callback because they run only inside zip_close.
struct packState {
  const core::Context* ctx;
  const ProgressFunc* progress;
  int64_t total;
  int64_t files;
};

// The source only names the file; its bytes are read at zip_close. The source is freed here only
// when zip_file_add fails, because once it is added the archive owns it.
core::Status addEntry(zip_t* za, const GameFile& f) {
  zip_source_t* source = zip_source_file(za, f.Local.c_str(), 0, -1);
  if (source == nullptr) return core::Failf("{}: {}", f.Path, zip_strerror(za));
  const zip_int64_t index = zip_file_add(za, f.Path.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return core::Failf("{}: {}", f.Path, zip_strerror(za));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  const zip_int32_t method = deflateHelps(f.Local) ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
  if (zip_set_file_compression(za, i, method, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, opsysUnix, unixAttributes(f.Local)) != 0) {
    return core::Failf("{}: {}", f.Path, zip_strerror(za));
  }
  return {};
}

// Adds every file and writes the archive; libzip reads the sources while it closes.
core::Status pack(const core::Context& ctx, const fs::path& zipPath,
                  const std::vector<GameFile>& files, const ProgressFunc& progress) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> za(
      zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    auto err = core::Failf("create {}: {}", zipPath.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return err;
  }
  int64_t total = 0;
  for (const GameFile& f : files) {
    if (auto added = addEntry(za.get(), f); !added) return added;
    total += f.Size;
  }
  // The files count is stored with the state, but the progress callback reports bytes only.
  packState state{&ctx, &progress, total, static_cast<int64_t>(files.size())};
  // Called each time the written fraction grows by 0.5%. The fraction is turned into an estimate:
  // with 0.25 done of 400 MiB, it reports 100 MiB.
  zip_register_progress_callback_with_state(
      za.get(), 0.005,
      [](zip_t*, double done, void* ud) {
        auto* s = static_cast<packState*>(ud);
        if (*s->progress) {
          (*s->progress)({.Phase = "packing",
                          .BytesDone = static_cast<int64_t>(done * static_cast<double>(s->total)),
                          .BytesTotal = s->total});
        }
      },
      nullptr, &state);
  // Returning 1 makes zip_close abort once ctx is done.
  zip_register_cancel_callback_with_state(
      za.get(), [](zip_t*, void* ud) { return static_cast<packState*>(ud)->ctx->Done() ? 1 : 0; },
      nullptr, &state);
  if (zip_close(za.get()) != 0) {
    // A cancelled context is reported as such, not as a write error; the archive stays open and
    // the deleter discards it.
    if (auto err = ctx.Err()) return core::Fail(*err);
    return core::Failf("write {}: {}", zipPath.string(), zip_strerror(za.get()));
  }
  (void)za.release();
  return {};
}

}  // namespace

// Checks the running total after each file, so it stops at the first file that pushes it over the
// limit. The game executable is matched without regard to case.
core::Status CheckBaseFiles(const std::vector<GameFile>& files) {
  bool hasGame = false;
  int64_t total = 0;
  for (const GameFile& f : files) {
    if (core::EqualFold(f.Path, patcher::clientExe)) hasGame = true;
    if (f.Size > patcher::maxEntrySize) {
      return core::Failf("{}: package entry {} is too large", patcher::ErrInvalidManifest,
                         core::Quote(f.Path));
    }
    total += f.Size;
    if (total > patcher::maxTotalSize) {
      return core::Failf("{}: package is too large", patcher::ErrInvalidManifest);
    }
  }
  if (!hasGame) {
    return core::Failf(
        "a base package must hold {}: without it the launcher would install the "
        "package again on every start",
        patcher::clientExe);
  }
  return {};
}

core::Expected<manifest::Base> WriteBasePackage(const core::Context& ctx, const Site& site,
                                                int64_t build, const std::vector<GameFile>& files,
                                                const ProgressFunc& progress) {
  const std::string key = Site::BaseKey(build);
  const fs::path target = site.Local(key);
  std::error_code ec;
  // Returns at once on failure, so ec is clear when the lambda below reuses it.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return core::Fail(core::OsError("mkdir", target.parent_path().string(), ec));
  const fs::path tmp = Site::TempFor(target);
  // Every failure after the archive is started passes through one exit, which removes the
  // temporary file.
  auto described = [&]() -> core::Expected<manifest::Base> {
    if (auto packed = pack(ctx, tmp, files, progress); !packed) return core::Fail(packed.error());
    const auto size = fs::file_size(tmp, ec);
    if (ec) return core::Fail(core::OsError("stat", tmp.string(), ec));
    auto digest = patcher::sha256File(tmp.string(), ctx);
    if (!digest) return core::Fail(digest.error());
    manifest::Base base{.Format = manifest::BaseFormat,
                        .Build = build,
                        .Key = key,
                        .Size = static_cast<int64_t>(size),
                        .SHA256 = *digest};
    if (auto valid = manifest::ValidateBase(base); !valid) return core::Fail(valid.error());
    return base;
  }();
  // The rename replaces a package already there under this build's name.
  if (described) fs::rename(tmp, target, ec);
  if (!described || ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (!described) return described;
    return core::Fail(core::OsError("rename", tmp.string() + " " + target.string(), ec));
  }
  return described;
}

}  // namespace talmora::publish
