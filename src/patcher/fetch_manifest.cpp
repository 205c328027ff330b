/*
 * Fetches the signed game manifest, checks its signature and decodes it, then validates its
 * content. fetchUncheckedManifest stops after decoding. fetchManifest adds checkManifest, which
 * reports any Validate failure as ErrInvalidManifest.
 */
#include "patcher/server_access.h"

namespace talmora::patcher {

core::Expected<manifest::Manifest> fetchManifest(const Updater& u, const core::Context& ctx) {
  auto m = fetchUncheckedManifest(u, ctx);
  if (!m) return m;
  if (auto ok = checkManifest(*m); !ok) return core::Fail(ok.error());
  return m;
}

core::Status checkManifest(const manifest::Manifest& m) {
  if (auto ok = manifest::Validate(m); !ok) {
    return core::Failf("{}: {}", ErrInvalidManifest, ok.error().Message());
  }
  return {};
}

core::Expected<manifest::Manifest> fetchUncheckedManifest(const Updater& u,
                                                          const core::Context& ctx) {
  if (u.PubKey.size() != 32) return core::Fail(ErrNotConfigured);
  const std::string_view key(reinterpret_cast<const char*>(u.PubKey.data()), u.PubKey.size());
  std::optional<manifest::Manifest> kept;
  auto fetched = retry(u, ctx, [&]() -> attemptResult {
    auto doc = getSmall(u, ctx, "manifest.json");
    // Unlike fetchBase, every download failure here is retried, a missing document included.
    if (!doc) return {.retry = true, .err = doc.error()};
    auto sig = getSmall(u, ctx, "manifest.json.sig");
    if (!sig) return {.retry = true, .err = sig.error()};
    // A signature failure is retried too; only a verified document that fails to decode ends the
    // attempts at once.
    if (auto valid = manifest::Verify(key, *doc, *sig); !valid) {
      return {.retry = true,
              .err = core::Errorf("{}: {}", ErrInvalidManifest, valid.error().Message())};
    }
    auto parsed = manifest::Decode(*doc);
    if (!parsed) {
      return {.retry = false,
              .err = core::Errorf("{}: {}", ErrInvalidManifest, parsed.error().Message())};
    }
    kept = std::move(*parsed);
    return {};
  });
  if (!fetched) return core::Fail(fetched.error());
  // kept is set on every successful attempt, so it holds a value whenever retry succeeds.
  return std::move(*kept);
}

}  // namespace talmora::patcher
