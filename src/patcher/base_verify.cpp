/*
 * Checks a downloaded base package against its signed description before it is unpacked.
 * verifyBase compares the file's length first, then its SHA-256, read in 1 MiB blocks. Either
 * mismatch is reported as ErrCorrupt, a failed open or read as an OS error, and a cancellation as
 * the context's own error. installBase depends on this split: only ErrCorrupt makes it delete the
 * package.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "patcher/base_extract.h"
#include "patcher/paths.h"

namespace talmora::patcher {
namespace {

std::string hexDigest(const unsigned char* digest, size_t len) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

core::Status verifyBase(const Updater& u, const core::Context& ctx, const manifest::Base& base) {
  const std::string path = baseZipPath(u);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return core::Fail(core::OsError("open", path, errno));
  // Seeking to the end makes ftell return the length, so a wrong-sized file is refused without
  // hashing any of it.
  if (std::fseek(file.get(), 0, SEEK_END) != 0 || std::ftell(file.get()) != base.Size) {
    return core::Failf("{}: package size", ErrCorrupt);
  }
  std::rewind(file.get());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  while (true) {
    // Asked before every read, so a cancelled run stops within one buffer.
    if (auto err = ctx.Err()) return core::Fail(*err);
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) EVP_DigestUpdate(md.get(), buffer.data(), n);
    // A short read means end of file or an error; ferror tells which, and only an error fails the
    // check.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return core::Fail(core::OsError("read", path, errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (hexDigest(digest, len) != base.SHA256) return core::Failf("{}: package", ErrCorrupt);
  return {};
}

}  // namespace talmora::patcher
