// Feeds arbitrary text to the path rules and checks what a valid path promises: relative,
// no empty, "." or ".." segment, no forbidden byte, and not protected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest/manifest.h"

using namespace talmora::manifest;

namespace {

bool promiseHolds(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 ||
        std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ') {
      return false;
    }
    start = end + 1;
  }
  return !IsProtected(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (auto ok = ValidPath(path)) {
    if (!promiseHolds(path)) std::abort();
  } else if (ok.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
