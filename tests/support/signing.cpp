#include "support/signing.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace talmora::testing {
namespace {

std::string hex(const unsigned char* data, size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

SigningKey::SigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) {
    throw std::runtime_error("Ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::vector<unsigned char> SigningKey::PublicKey() const {
  std::vector<unsigned char> out(32);
  size_t len = out.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &len);
  return out;
}

std::string SigningKey::PublicKeyHex() const {
  auto key = PublicKey();
  return hex(key.data(), key.size());
}

std::string SigningKey::Sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) <= 0 ||
      EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) <= 0) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error("Ed25519 sign failed");
  }
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

}  // namespace talmora::testing
