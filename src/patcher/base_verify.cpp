#include <filesystem>

#include "patcher/base_extract.h"
#include "patcher/hashing.h"
#include "patcher/paths.h"

namespace talmora::patcher {

core::Status verifyBase(const Updater& u, const core::Context& ctx, const manifest::Base& base) {
  const std::string path = baseZipPath(u);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory)
    return core::Fail(core::OsError("open", path, ec));
  // The size is checked first: a wrong length needs no digest to be refused.
  if (ec || static_cast<int64_t>(size) != base.Size)
    return core::Failf("{}: package size", ErrCorrupt);
  auto digest = sha256File(path, ctx);
  if (!digest) return core::Fail(digest.error());
  if (*digest != base.SHA256) return core::Failf("{}: package", ErrCorrupt);
  return {};
}

}  // namespace talmora::patcher
