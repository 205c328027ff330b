// Feeds arbitrary bytes to both document readers. Besides the sanitizers' checks, a
// record that comes back must pass its own validation again, and every path in it must
// pass the path rules: nothing unchecked may leave the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"

using namespace talmora::manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = Parse(bytes)) {
    if (!Validate(*m)) std::abort();
    for (const File& file : m->Files) {
      if (!ValidPath(file.Path) || file.Size < 0 || !validHash(file.SHA256)) std::abort();
    }
    for (const auto& path : m->Delete) {
      if (!ValidPath(path)) std::abort();
    }
  }
  if (auto b = ParseBase(bytes)) {
    if (!ValidateBase(*b) || !IsBaseKey(b->Key) || b->Size < 1 || b->Size > maxBaseSize) {
      std::abort();
    }
  }
  return 0;
}
