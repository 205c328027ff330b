// The publisher's Ed25519 signing key: made once, kept in a private file, and used to sign
// the site's documents. A SigningKey may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::publish {

class SigningKey {
 public:
  [[nodiscard]] static core::Expected<SigningKey> Generate();
  // Reads a private key file as Save writes it (PEM, PKCS #8).
  [[nodiscard]] static core::Expected<SigningKey> Load(const std::string& path);

  // Writes the private key to a new file that only this user may read, creating missing
  // folders on the way for this user only; an existing file is never overwritten.
  [[nodiscard]] core::Status Save(const std::string& path) const;
  // The public key as 64 lower-case hex digits, the form the launcher is built with.
  [[nodiscard]] std::string PublicHex() const;
  // The 64 raw signature bytes over `document`, exactly as the launcher verifies them.
  [[nodiscard]] core::Expected<std::string> Sign(std::string_view document) const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<Key> key) : key(std::move(key)) {}
  std::shared_ptr<Key> key;
};

}  // namespace talmora::publish
