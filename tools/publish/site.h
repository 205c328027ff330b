// A site folder laid out the way the launcher asks for it:
//   manifest.json, manifest.json.sig     the current build
//   base.json, base.json.sig             the base package for first installs (optional)
//   files/<sha256>                       every content, named by its digest
//   base/base-<build>.zip                base packages
// Contents never change once written, so one site holds many builds. Every write lands
// under a private name and is renamed into place: a server reading the folder meanwhile
// sees a file whole or not at all. Safe from any thread; distinct contents may be added
// at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"

namespace talmora::publish {

inline constexpr std::string_view manifestName = "manifest.json";
inline constexpr std::string_view baseName = "base.json";
inline constexpr std::string_view signatureSuffix = ".sig";

class Site {
 public:
  explicit Site(std::filesystem::path root) : root(std::move(root)) {}

  [[nodiscard]] const std::filesystem::path& Root() const { return root; }
  // The local path of a name the launcher requests ("files/<sha256>", "base.json", ...).
  [[nodiscard]] std::filesystem::path Local(std::string_view relative) const;
  [[nodiscard]] static std::string ContentKey(std::string_view sha256);
  [[nodiscard]] static std::string BaseKey(int64_t build);

  // The build of the manifest the site serves now; none for a site without one. A
  // manifest that cannot be read or fails the launcher's rules is an error.
  [[nodiscard]] core::Expected<std::optional<int64_t>> CurrentBuild() const;
  // True when files/<sha256> is there with `size` bytes; its bytes were checked when it
  // was added.
  [[nodiscard]] bool HasContent(std::string_view sha256, int64_t size) const;
  // Copies `source` to files/<sha256>, checking that the copy has that size and digest (a
  // source changed since it was hashed is refused).
  [[nodiscard]] core::Status AddContent(const core::Context& ctx,
                                        const std::filesystem::path& source,
                                        std::string_view sha256, int64_t size) const;
  // A path next to `target` for writing before the rename into place. It starts with a
  // dot, so the site's own names never match it.
  [[nodiscard]] static std::filesystem::path TempFor(const std::filesystem::path& target);
  // Writes a document and then its signature, each replaced whole.
  [[nodiscard]] core::Status PublishDocument(std::string_view name, std::string_view document,
                                             std::string_view signature) const;

 private:
  std::filesystem::path root;
};

}  // namespace talmora::publish
