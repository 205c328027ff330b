/*
 * Wraps an OpenSSL Ed25519 private key. Generate and Load produce a SigningKey holding a shared
 * Key that frees the EVP_PKEY when the last copy goes, and Save, PublicHex and Sign all use that
 * same key. OpenSSL failures become errors carrying the library's reason text, taken from this
 * thread's error queue. Save encodes to PEM in memory before it creates any folder or file, so an
 * encoding failure leaves the disk untouched.
 */
#include "tools/publish/signing_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>

#include "core/atomic_file.h"
#include "patcher/hashing.h"
#include "platform/private_file.h"

namespace talmora::publish {
namespace {

// A key file is a few hundred bytes; anything much larger is not one.
constexpr size_t maxKeyFileBytes = 64 * 1024;

// OpenSSL's reason for the last failure on this thread, and the queue emptied.
std::string opensslReason() {
  // ERR_get_error pops the earliest queued error. Clearing the queue afterwards drops any others,
  // so a later failure does not report a stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Deleter for unique_ptr, so the memory BIO is freed on every return path.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Creates the missing folders on the way to a key, open to this user only; folders that
// exist are left as they are.
core::Status makePrivateFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) return {};
  // The recursion creates ancestors first: for a/b/c where only a exists, b is made before c. An
  // empty parent ends the recursion.
  if (auto made = makePrivateFolders(folder.parent_path()); !made) return made;
  std::filesystem::create_directory(folder, ec);
  // Replaces the folder's mode with owner read, write and execute. An error from either create or
  // chmod is reported against this folder.
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return core::Fail(core::OsError("mkdir", folder.string(), ec));
  return {};
}

}  // namespace

// Owns the EVP_PKEY with copying deleted, so it is shared only through SigningKey's shared_ptr and
// freed exactly once.
struct SigningKey::Key {
  EVP_PKEY* pkey;
  explicit Key(EVP_PKEY* p) : pkey(p) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

core::Expected<SigningKey> SigningKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) return core::Failf("generate Ed25519 key: {}", opensslReason());
  return SigningKey(std::make_shared<Key>(pkey));
}

core::Expected<SigningKey> SigningKey::Load(const std::string& path) {
  auto text = core::ReadFile(path, maxKeyFileBytes);
  if (!text) return core::Fail(text.error());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (pkey == nullptr) {
    return core::Failf("read key {}: not a PEM private key ({})", path, opensslReason());
  }
  // The key is wrapped before the type check, so it is still freed when it turns out not to be
  // Ed25519.
  auto key = std::make_shared<Key>(pkey);
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    return core::Failf("read key {}: not an Ed25519 key", path);
  }
  return SigningKey(std::move(key));
}

core::Status SigningKey::Save(const std::string& path) const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Failf("encode key: {}", opensslReason());
  }
  if (auto made = makePrivateFolders(std::filesystem::path(path).parent_path()); !made) return made;
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which stays valid until bio is freed on return,
  // after the file has been written.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return platform::CreatePrivateFile(path, std::string_view(data, static_cast<size_t>(length)));
}

std::string SigningKey::PublicHex() const {
  unsigned char raw[32];
  size_t length = sizeof raw;
  // An Ed25519 public key is 32 bytes, giving 64 hex digits. On failure the empty string is
  // returned.
  if (EVP_PKEY_get_raw_public_key(key->pkey, raw, &length) != 1) return {};
  return patcher::hexDigest(raw, length);
}

core::Expected<std::string> SigningKey::Sign(std::string_view document) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(64, '\0');
  size_t length = signature.size();
  // Plain Ed25519: no digest is named because the scheme hashes the message itself.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key->pkey) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1) {
    return core::Failf("sign: {}", opensslReason());
  }
  // Trimmed to the length OpenSSL reports writing; for Ed25519 that is 64.
  signature.resize(length);
  return signature;
}

}  // namespace talmora::publish
