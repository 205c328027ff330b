// Ed25519 keys and signatures for tests that publish signed update documents.
#pragma once

#include <string>
#include <vector>

namespace talmora::testing {

class SigningKey {
 public:
  // A fresh random key pair.
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  [[nodiscard]] std::vector<unsigned char> PublicKey() const;
  [[nodiscard]] std::string PublicKeyHex() const;
  // The 64 raw signature bytes over `message`.
  [[nodiscard]] std::string Sign(const std::string& message) const;

 private:
  void* key_;  // EVP_PKEY
};

// SHA-256 as 64 lower-case hex digits.
[[nodiscard]] std::string Sha256Hex(const std::string& data);

}  // namespace talmora::testing
