// Helpers shared by the tests of the engine's local side.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace talmora::patcher::testsupport {

// SHA-256 in one call, independent of the streaming code under test.
inline std::string digestOf(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

// Moves a file's last-write time by `delta`, content untouched.
inline void shiftMTime(const std::string& path, std::chrono::nanoseconds delta) {
  namespace fs = std::filesystem;
  fs::last_write_time(path, fs::last_write_time(path) + delta);
}

}  // namespace talmora::patcher::testsupport
