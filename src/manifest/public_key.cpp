/*
 * Turns a public key written as hex text into its 32 bytes: surrounding blanks are trimmed, then
 * each pair of hex digits, in either case, becomes one byte, high digit first.
 */
#include "core/text.h"
#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

core::Expected<PublicKey> ParsePublicKey(std::string_view text) {
  const std::string_view digits = core::TrimSpace(text);
  PublicKey key{};
  if (digits.size() != key.size() * 2) {
    return core::Failf("manifest: public key must be {} hex bytes", key.size());
  }
  for (size_t i = 0; i < key.size(); ++i) {
    const int high = hexValue(digits[2 * i]);
    const int low = hexValue(digits[2 * i + 1]);
    if (high < 0 || low < 0)
      return core::Failf("manifest: public key must be {} hex bytes", key.size());
    // For "a3", high is 10 and low is 3, so 10 << 4 | 3 gives 0xA3.
    key[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return key;
}

}  // namespace talmora::manifest
