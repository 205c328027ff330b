/*
 * Runs one release in two halves. First come checks that write nothing: the layout of the folders
 * and key, loading the key, listing and path rules, the build number, the base limits, then
 * parallel hashing, the manifest, its size, and its signature. Then come the writes: missing
 * contents, the optional base package and its signed document, and the manifest last.
 * ReleaseSummary is filled in along the way, by writeContents and publishBase as well.
 */
#include "tools/publish/release.h"

#include <map>

#include "core/text.h"
#include "patcher/hashing.h"
#include "patcher/server_access.h"
#include "tools/publish/base_package.h"
#include "tools/publish/document_writer.h"
#include "tools/publish/game_folder.h"
#include "tools/publish/signing_key.h"
#include "tools/publish/site.h"
#include "tools/publish/worker_pool.h"

namespace talmora::publish {
namespace fs = std::filesystem;
namespace {

// Both paths are made absolute and canonical, resolving existing links and "..", and then compared
// component by component. /a/game/site is inside /a/game, /a/gamesite is not, and a folder counts
// as inside itself. Errors are ignored.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  const fs::path f = fs::weakly_canonical(fs::absolute(folder), ec);
  auto [end, _] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return end == f.end();
}

// The folders and the key must stay apart: a site inside the game folder would be
// released as game files, and a key inside either would be published.
core::Status checkLayout(const ReleaseOptions& o) {
  if (inside(o.SiteDir, o.GameDir)) return core::Failf("the site folder is inside the game folder");
  if (inside(o.KeyFile, o.GameDir)) {
    return core::Failf("the key file is inside the game folder and would be published");
  }
  if (inside(o.KeyFile, o.SiteDir)) {
    return core::Failf("the key file is inside the site folder and would be served");
  }
  return {};
}

// The launcher's path rules, with the texts its manifest check gives, before any file is
// read: a refusal costs no hashing.
core::Status checkPaths(const std::vector<GameFile>& files,
                        const std::vector<std::string>& deletes) {
  // Only file paths get the UTF-8 check; delete paths go through ValidPath alone.
  for (const GameFile& f : files) {
    if (!core::ValidUtf8(f.Path)) {
      return core::Failf("manifest: file: path {} is not UTF-8 text", core::Quote(f.Path));
    }
    if (auto ok = manifest::ValidPath(f.Path); !ok)
      return core::Failf("manifest: file: {}", ok.error());
  }
  for (const std::string& d : deletes) {
    if (auto ok = manifest::ValidPath(d); !ok)
      return core::Failf("manifest: delete: {}", ok.error());
  }
  return {};
}

// Returns the site's current build, or an empty optional when there is none or when an unreadable
// manifest is overridden by Force, so the summary can name it as Previous.
core::Expected<std::optional<int64_t>> checkBuild(const Site& site, const ReleaseOptions& o) {
  auto current = site.CurrentBuild();
  if (!current) {
    if (o.Force) return std::optional<int64_t>();
    return core::Failf("the site's {} cannot be read ({}); -force replaces it", manifestName,
                       current.error().Message());
  }
  // An empty inner optional means the site has no build yet, so any number passes. With current
  // 41, build 41 or lower is refused unless Force is set.
  if (*current && **current >= o.Build && !o.Force) {
    return core::Failf(
        "build {} is not above the site's current build {}; -force publishes it "
        "anyway",
        o.Build, **current);
  }
  return *current;
}

core::Expected<std::vector<std::string>> hashAll(const core::Context& ctx,
                                                 const std::vector<GameFile>& files, int workers,
                                                 const ProgressFunc& progress) {
  // One slot per file, filled by index, so the digests follow the files' order whichever worker
  // finishes first, and no two workers touch the same slot.
  std::vector<std::string> digests(files.size());
  int64_t total = 0;
  for (const GameFile& f : files) total += f.Size;
  PhaseCounter counter(progress, "hashing", static_cast<int64_t>(files.size()), total);
  auto hashed = ForEachParallel(ctx, files.size(), workers,
                                [&](const core::Context& c, size_t i) -> core::Status {
                                  auto digest = patcher::sha256File(files[i].Local.string(), c);
                                  if (!digest) return core::Fail(digest.error());
                                  digests[i] = std::move(*digest);
                                  counter.FileDone(files[i].Size);
                                  return {};
                                });
  if (!hashed) return core::Fail(hashed.error());
  return digests;
}

manifest::Manifest describe(const ReleaseOptions& o, const std::vector<GameFile>& files,
                            const std::vector<std::string>& digests) {
  manifest::Manifest m{.Format = manifest::Format,
                       .Build = o.Build,
                       .Created = FormatCreated(std::chrono::system_clock::now()),
                       .Delete = o.Delete};
  for (size_t i = 0; i < files.size(); ++i) {
    m.Files.push_back({.Path = files[i].Path, .Size = files[i].Size, .SHA256 = digests[i]});
  }
  return m;
}

// Copies each content the site does not hold yet, once per digest.
core::Status writeContents(const core::Context& ctx, const Site& site,
                           const std::vector<GameFile>& files,
                           const std::vector<std::string>& digests, int workers,
                           const ProgressFunc& progress, ReleaseSummary& summary) {
  // Keyed by digest, so identical content in several files is copied once. emplace keeps the first
  // file seen for each digest. The views point into digests, which outlives the map.
  std::map<std::string_view, const GameFile*> missing;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!site.HasContent(digests[i], files[i].Size)) missing.emplace(digests[i], &files[i]);
  }
  // Copied into a vector so that workers can pick entries by index.
  const std::vector<std::pair<std::string_view, const GameFile*>> todo(missing.begin(),
                                                                       missing.end());
  int64_t total = 0;
  for (const auto& [_, f] : todo) total += f->Size;
  PhaseCounter counter(progress, "copying", static_cast<int64_t>(todo.size()), total);
  auto copied = ForEachParallel(ctx, todo.size(), workers,
                                [&](const core::Context& c, size_t i) -> core::Status {
                                  const auto& [sha, f] = todo[i];
                                  if (auto ok = site.AddContent(c, f->Local, sha, f->Size); !ok) {
                                    return ok;
                                  }
                                  counter.FileDone(f->Size);
                                  return {};
                                });
  // These figures come from the plan of copies, so they are the same whether or not the copying
  // succeeded.
  summary.NewContents = todo.size();
  summary.BytesWritten += total;
  return copied;
}

core::Status publishBase(const core::Context& ctx, const Site& site, const SigningKey& key,
                         const ReleaseOptions& o, const std::vector<GameFile>& files,
                         const ProgressFunc& progress, ReleaseSummary& summary) {
  std::error_code ec;
  // Checked before writing, since afterwards the package exists either way.
  summary.BaseReplaced = fs::exists(site.Local(Site::BaseKey(o.Build)), ec);
  auto base = WriteBasePackage(ctx, site, o.Build, files, progress);
  if (!base) return core::Fail(base.error());
  const std::string doc = BaseDocument(*base);
  auto signature = key.Sign(doc);
  if (!signature) return core::Fail(signature.error());
  // base.json is published only after the package it describes is in place.
  if (auto ok = site.PublishDocument(baseName, doc, *signature); !ok) return ok;
  summary.Base = *base;
  summary.BytesWritten += base->Size;
  return {};
}

}  // namespace

core::Expected<ReleaseSummary> Release(const core::Context& ctx, const ReleaseOptions& o,
                                       const ProgressFunc& progress) {
  const int workers = o.Workers > 0 ? o.Workers : DefaultWorkers();
  if (auto ok = checkLayout(o); !ok) return core::Fail(ok.error());
  auto key = SigningKey::Load(o.KeyFile);
  if (!key) return core::Fail(key.error());
  auto files = ListGameFiles(o.GameDir);
  if (!files) return core::Fail(files.error());
  // An empty build would have the launcher keep nothing it does not already have; it is
  // almost always a wrong folder name.
  if (files->empty()) return core::Failf("{} holds no files", o.GameDir.string());
  if (auto ok = checkPaths(*files, o.Delete); !ok) return core::Fail(ok.error());
  // The site is opened only after the local checks have passed.
  const Site site(o.SiteDir);
  auto previous = checkBuild(site, o);
  if (!previous) return core::Fail(previous.error());
  if (o.Base) {
    // The base limits are checked before hashing, so a refusal costs no reading of file contents.
    if (auto ok = CheckBaseFiles(*files); !ok) return core::Fail(ok.error());
  }

  auto digests = hashAll(ctx, *files, workers, progress);
  if (!digests) return core::Fail(digests.error());
  const manifest::Manifest m = describe(o, *files, *digests);
  if (auto ok = manifest::Validate(m); !ok) return core::Fail(ok.error());
  const std::string doc = ManifestDocument(m);
  // The limit applies to the exact bytes that will be served.
  if (static_cast<int64_t>(doc.size()) > patcher::maxManifestBytes) {
    return core::Failf("{} would be {} bytes; the launcher reads at most {}", manifestName,
                       doc.size(), patcher::maxManifestBytes);
  }
  // Signing before any write means a failing key leaves the site unchanged.
  auto signature = key->Sign(doc);
  if (!signature) return core::Fail(signature.error());

  ReleaseSummary summary{.Build = o.Build, .Files = files->size(), .Previous = *previous};
  if (auto ok = writeContents(ctx, site, *files, *digests, workers, progress, summary); !ok) {
    return core::Fail(ok.error());
  }
  if (o.Base) {
    if (auto ok = publishBase(ctx, site, *key, o, *files, progress, summary); !ok) {
      return core::Fail(ok.error());
    }
  }
  // Written last, so a launcher sees the new build only once its contents and base package are on
  // the site.
  if (auto ok = site.PublishDocument(manifestName, doc, *signature); !ok) {
    return core::Fail(ok.error());
  }
  return summary;
}

}  // namespace talmora::publish
