/*
 * Checks a site folder in the order the launcher meets it: the signed manifest, the optional
 * signed base document, each distinct content's size and digest, and then the base package's size,
 * digest and zip entries, each entry read to its end. VerifySite stops at the first error and
 * fills a SiteReport as it goes. Content digests run in parallel through ForEachParallel, while
 * the package is checked on the calling thread. Warnings are added for sites that pass but would
 * behave unexpectedly, such as a base build above the manifest's.
 */
#include "tools/publish/verify.h"

#include <map>

#include "core/atomic_file.h"
#include "core/text.h"
#include "patcher/base_extract.h"
#include "patcher/hashing.h"
#include "patcher/paths.h"
#include "patcher/server_access.h"
#include "patcher/zip_archive.h"
#include "tools/publish/site.h"
#include "tools/publish/worker_pool.h"

namespace talmora::publish {
namespace fs = std::filesystem;
namespace {

// Read buffer for zip entries. The data is discarded; only its length counts.
constexpr size_t entryBlock = 256 * 1024;

struct signedDocument {
  std::string bytes;
  std::string signature;
};

// The document and its .sig are both read under the manifest size limit. A missing or oversized
// file of either kind is an error.
core::Expected<signedDocument> readSigned(const Site& site, std::string_view name) {
  auto bytes = core::ReadFile(site.Local(name).string(), patcher::maxManifestBytes);
  if (!bytes) return core::Fail(bytes.error());
  const std::string sigName = std::string(name) + std::string(signatureSuffix);
  auto signature = core::ReadFile(site.Local(sigName).string(), patcher::maxManifestBytes);
  if (!signature) return core::Fail(signature.error());
  return signedDocument{std::move(*bytes), std::move(*signature)};
}

// Views the key's bytes as chars for manifest::Verify without copying them.
std::string_view keyBytes(const manifest::PublicKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// As the engine's manifest fetch judges the pair.
core::Expected<manifest::Manifest> checkManifest(const Site& site, const manifest::PublicKey& key) {
  auto doc = readSigned(site, manifestName);
  if (!doc) return core::Fail(doc.error());
  // The signature is checked over the raw bytes before parsing, so a document whose signature
  // fails is never parsed.
  if (auto ok = manifest::Verify(keyBytes(key), doc->bytes, doc->signature); !ok) {
    return core::Failf("{}: {}", patcher::ErrInvalidManifest, ok.error().Message());
  }
  auto m = manifest::Parse(doc->bytes);
  if (!m) return core::Failf("{}: {}", patcher::ErrInvalidManifest, m.error().Message());
  return m;
}

// As the engine's base fetch judges the pair; none when the site offers no base package.
core::Expected<std::optional<manifest::Base>> checkBaseDocument(const Site& site,
                                                                const manifest::PublicKey& key) {
  std::error_code ec;
  // Only a definite absence means there is no base package. A stat error goes on to the read and
  // is reported there.
  if (!fs::exists(site.Local(baseName), ec) && !ec) return std::optional<manifest::Base>();
  auto doc = readSigned(site, baseName);
  if (!doc) return core::Fail(doc.error());
  if (auto ok = manifest::Verify(keyBytes(key), doc->bytes, doc->signature); !ok) {
    return core::Failf("{}: base: {}", patcher::ErrInvalidManifest, ok.error().Message());
  }
  auto b = manifest::ParseBase(doc->bytes);
  if (!b) return core::Failf("{}: {}", patcher::ErrInvalidManifest, b.error().Message());
  return std::optional<manifest::Base>(*b);
}

// The first file of each distinct content, in manifest order.
std::vector<const manifest::File*> distinctContents(const manifest::Manifest& m) {
  std::vector<const manifest::File*> out;
  // Keys are views into m.Files and stay valid while m lives. Two files with the same SHA256 give
  // one entry, the earlier one.
  std::map<std::string_view, bool> seen;
  for (const manifest::File& f : m.Files) {
    if (seen.emplace(f.SHA256, true).second) out.push_back(&f);
  }
  return out;
}

core::Status contentPresent(const Site& site, const manifest::File& f) {
  const std::string key = Site::ContentKey(f.SHA256);
  std::error_code ec;
  const auto size = fs::file_size(site.Local(key), ec);
  // An absent or unreadable content is reported together with the manifest path that first needs
  // it.
  if (ec)
    return core::Failf("{} is missing ({}, needed by {})", key, ec.message(), core::Quote(f.Path));
  // A size mismatch is reported as corrupt before any hashing begins.
  if (static_cast<int64_t>(size) != f.Size) {
    return core::Failf("{}: {} ({} has {} bytes, the manifest says {})", patcher::ErrCorrupt,
                       f.Path, key, size, f.Size);
  }
  return {};
}

// Sizes first, all of them, so a missing file is reported before hours of hashing.
core::Status checkContents(const core::Context& ctx, const Site& site,
                           const std::vector<const manifest::File*>& contents, int workers,
                           const ProgressFunc& progress) {
  // The total sums the sizes of distinct contents only, so progress counts each stored file once.
  int64_t total = 0;
  for (const manifest::File* f : contents) {
    if (auto ok = contentPresent(site, *f); !ok) return ok;
    total += f->Size;
  }
  PhaseCounter counter(progress, "checking files", static_cast<int64_t>(contents.size()), total);
  // Each job hashes one content. A failing job cancels the shared context, so the other workers
  // stop taking new indexes.
  return ForEachParallel(
      ctx, contents.size(), workers, [&](const core::Context& c, size_t i) -> core::Status {
        const manifest::File& f = *contents[i];
        const std::string key = Site::ContentKey(f.SHA256);
        auto digest = patcher::sha256File(site.Local(key).string(), c);
        if (!digest) return core::Fail(digest.error());
        if (*digest != f.SHA256) {
          return core::Failf("{}: {} ({} holds other bytes)", patcher::ErrCorrupt, f.Path, key);
        }
        // Progress advances only after the digest has matched.
        counter.FileDone(f.Size);
        return {};
      });
}

// As the engine's package check: size, then digest.
core::Status checkPackageFile(const core::Context& ctx, const fs::path& zip,
                              const manifest::Base& base, const ProgressFunc& progress) {
  std::error_code ec;
  const auto size = fs::file_size(zip, ec);
  if (ec) return core::Failf("{} is missing ({})", base.Key, ec.message());
  if (static_cast<int64_t>(size) != base.Size)
    return core::Failf("{}: package size", patcher::ErrCorrupt);
  // This progress phase covers one file of base.Size bytes and is completed only after the digest
  // matches.
  PhaseCounter counter(progress, "checking package", 1, base.Size);
  auto digest = patcher::sha256File(zip.string(), ctx);
  if (!digest) return core::Fail(digest.error());
  if (*digest != base.SHA256) return core::Failf("{}: package", patcher::ErrCorrupt);
  counter.FileDone(base.Size);
  return {};
}

// Reads one entry to its end: the zip reader tests its checksum and length there.
core::Status readEntry(const core::Context& ctx, patcher::ZipArchive& archive,
                       const patcher::zipEntry& entry) {
  auto reader = archive.OpenEntry(entry.f);
  if (!reader) {
    return core::Failf("{}: {}: {}", patcher::ErrCorrupt, entry.rel, reader.error().Message());
  }
  std::vector<char> buffer(entryBlock);
  int64_t copied = 0;
  while (true) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto n = (*reader)->Read(buffer);
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    // Stops once more bytes than the header declares have arrived. With a header of 100 bytes, the
    // first read of 262144 bytes ends the loop and fails the check below.
    if (copied > entry.size) break;
  }
  // Entries shorter or longer than their header both fail here.
  if (copied != entry.size) {
    return core::Failf("{}: {}: size differs from its header", patcher::ErrCorrupt, entry.rel);
  }
  return {};
}

// As the engine's unpacking judges the archive, without writing anything.
core::Expected<size_t> checkEntries(const core::Context& ctx, const fs::path& zip,
                                    SiteReport& report, const ProgressFunc& progress) {
  auto archive = patcher::ZipArchive::Open(zip.string());
  if (!archive) {
    return core::Failf("{}: package is not a valid zip: {}", patcher::ErrCorrupt,
                       archive.error().Message());
  }
  auto raw = (*archive)->Entries();
  if (!raw) {
    return core::Failf("{}: package is not a valid zip: {}", patcher::ErrCorrupt,
                       raw.error().Message());
  }
  // The raw list passes through patcher::checkEntries, whose error is returned unchanged. Only the
  // entries it returns are counted and read.
  auto entries = patcher::checkEntries(*raw);
  if (!entries) return core::Fail(entries.error());
  int64_t total = 0;
  bool hasGame = false;
  for (const patcher::zipEntry& e : *entries) {
    total += e.size;
    // Names are compared case-insensitively. A missing client executable only produces a warning.
    if (core::EqualFold(e.rel, patcher::clientExe)) hasGame = true;
  }
  if (!hasGame) {
    report.Warnings.push_back(fmt::format(
        "the base package has no {}: the launcher would install it again on every start",
        patcher::clientExe));
  }
  PhaseCounter counter(progress, "unpacking package", static_cast<int64_t>(entries->size()), total);
  // Entries are read one at a time, in the returned order, on this thread.
  for (const patcher::zipEntry& e : *entries) {
    if (auto ok = readEntry(ctx, **archive, e); !ok) return core::Fail(ok.error());
    counter.FileDone(e.size);
  }
  // The entry count becomes report.BaseEntries.
  return entries->size();
}

}  // namespace

core::Expected<SiteReport> VerifySite(const core::Context& ctx, const manifest::PublicKey& key,
                                      const fs::path& siteDir, int workers,
                                      const ProgressFunc& progress) {
  // The Site is used here only to resolve paths inside siteDir.
  const Site site(siteDir);
  SiteReport report;
  auto m = checkManifest(site, key);
  if (!m) return core::Fail(m.error());
  auto base = checkBaseDocument(site, key);
  if (!base) return core::Fail(base.error());
  const auto contents = distinctContents(*m);
  // A worker count of zero or less falls back to DefaultWorkers.
  if (auto ok =
          checkContents(ctx, site, contents, workers > 0 ? workers : DefaultWorkers(), progress);
      !ok) {
    return core::Fail(ok.error());
  }
  // Report fields are set only after every content has passed; on any error the report is
  // discarded.
  report.Build = m->Build;
  report.Files = m->Files.size();
  report.Contents = contents.size();
  if (*base) {
    const fs::path zip = site.Local((*base)->Key);
    if (auto ok = checkPackageFile(ctx, zip, **base, progress); !ok) return core::Fail(ok.error());
    auto entries = checkEntries(ctx, zip, report, progress);
    if (!entries) return core::Fail(entries.error());
    report.Base = *base;
    report.BaseEntries = *entries;
    // For example, a base build of 120 with a manifest build of 118 passes with this warning.
    if ((*base)->Build > m->Build) {
      report.Warnings.push_back(fmt::format(
          "the base package's build {} is above the manifest's build {}: a first install would "
          "bring the game back to build {}",
          (*base)->Build, m->Build, m->Build));
    }
  }
  return report;
}

}  // namespace talmora::publish
