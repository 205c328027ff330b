#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

constexpr size_t publicKeySize = 32;
constexpr size_t signatureSize = 64;

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Plain Ed25519: no digest is named because the scheme hashes the message itself.
bool ed25519Verify(std::string_view publicKey, std::string_view document,
                   std::string_view signature) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, ContextFree> ctx(EVP_MD_CTX_new());
  const bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(document.data()),
                       document.size()) == 1;
  // A failed check leaves entries on this thread's OpenSSL error queue; they say nothing
  // our own error does not, and must not confuse the next OpenSSL caller here.
  ERR_clear_error();
  return ok;
}

}  // namespace

core::Status Verify(std::string_view publicKey, std::string_view document,
                    std::string_view signature) {
  if (publicKey.size() != publicKeySize)
    return core::Fail(core::Error::New("manifest: bad public key"));
  if (signature.size() != signatureSize || !ed25519Verify(publicKey, document, signature)) {
    return core::Fail(core::Error::New("manifest: signature does not match"));
  }
  return {};
}

}  // namespace talmora::manifest
