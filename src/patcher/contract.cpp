// The small pieces of the engine's public contract: LockedError, the embedded key and the
// clean-up of the previous launcher copy.
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/build_settings.h"
#include "manifest/manifest.h"
#include "patcher/paths.h"
#include "patcher/updater.h"

namespace talmora::patcher {

core::Error NewLockedError(std::string path, core::Error err) {
  auto node = std::make_shared<LockedError>();
  node->Text = fmt::format("cannot update {} (is the game running? close it and retry): {}", path,
                           err.Message());
  // The OS error stays in the chain, so a test for its class sees through this one.
  node->Causes = {err};
  node->Path = std::move(path);
  node->Err = std::move(err);
  return core::Error::FromNode(std::move(node));
}

std::vector<unsigned char> EmbeddedKey() {
  auto key = manifest::ParsePublicKey(build::PublicKey);
  if (!key) return {};
  return {key->begin(), key->end()};
}

void CleanupOld(const std::string& gameDir) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(gameDir) / oldLauncherExe, ignored);
}

}  // namespace talmora::patcher
