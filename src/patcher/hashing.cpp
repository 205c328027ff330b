/*
 * Computes lower-case hex SHA-256 digests through OpenSSL's EVP interface: of a whole file in one
 * call, of a file's leading bytes fed into a caller's sha256Stream, or of bytes passed to that
 * stream piece by piece. Every path uses one algorithm object fetched on first use. Files are read
 * through 1 MiB buffers kept per thread, so a worker reuses the same memory for each file it
 * hashes. sha256Stream owns its digest context and re-initialises it after each finish, so one
 * object can hash several inputs in turn.
 */
#include "patcher/hashing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <span>

#include "platform/file_reader.h"

namespace talmora::patcher {
namespace {

// 1 << 20 = 1,048,576 bytes, the most that one read asks for.
constexpr size_t readBufferSize = size_t{1} << 20;

struct MdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Fetched once: an implicit fetch on every init would look the algorithm up in the
// provider store each time, which shows on folders of many small files.
const EVP_MD* sha256Algorithm() {
  // A function-local static is initialised once even when several threads arrive at the same time;
  // if the fetch returns null, the built-in SHA-256 object is used instead.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

// A set Updater::Hash replaces the built-in hashing entirely; its result is returned as it stands.
core::Expected<std::string> hashFile(const Updater& u, const std::string& path) {
  if (u.Hash) return u.Hash(path);
  return sha256File(path);
}

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so a 32-byte digest gives 64
// characters.
std::string hexDigest(const unsigned char* digest, size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return out;
}

void sha256Stream::freeContext::operator()(void* ctx) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

// The context is handed to the stream before init, so when init fails the stream's destructor
// still frees it.
core::Expected<sha256Stream> sha256Stream::New() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return core::Failf("sha256: cannot allocate a digest context");
  sha256Stream stream(md);
  if (EVP_DigestInit_ex2(md, sha256Algorithm(), nullptr) != 1) {
    return core::Failf("sha256: digest init failed");
  }
  return stream;
}

// Once an update fails, failed_ stays set and later updates are skipped until finish reports the
// failure.
void sha256Stream::update(std::string_view bytes) {
  if (bytes.empty() || failed_) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size()) != 1) {
    failed_ = true;
  }
}

core::Expected<std::string> sha256Stream::finish() {
  auto* md = static_cast<EVP_MD_CTX*>(ctx_.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = !failed_ && EVP_DigestFinal_ex(md, digest, &length) == 1;
  // The context is re-initialised even after a failure, so the next input starts fresh; failed_
  // then records only whether that restart worked.
  failed_ = EVP_DigestInit_ex2(md, sha256Algorithm(), nullptr) != 1;
  if (!ok) return core::Failf("sha256: digest failed");
  return hexDigest(digest, length);
}

core::Status hashFilePrefix(const std::string& path, int64_t length, sha256Stream& into) {
  // This buffer is separate from sha256File's, so hashing a prefix does not disturb a file hash
  // running on the same thread.
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBufferSize]);
  auto file = platform::FileReader::Open(path);
  if (!file) return core::Fail(file.error());
  // Reads may return fewer bytes than asked; left shrinks by what actually came. For 2.5 MiB, the
  // requests are 1 MiB, 1 MiB and 0.5 MiB.
  for (int64_t left = length; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, readBufferSize));
    auto n = file->Read(std::span(buffer.get(), want));
    if (!n) return core::Fail(n.error());
    // End of file before `length` bytes have been fed is an error, not a shorter hash.
    if (*n == 0) return core::Failf("sha256 {}: shorter than {} bytes", path, length);
    into.update(std::string_view(reinterpret_cast<const char*>(buffer.get()), *n));
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

core::Expected<std::string> sha256File(const std::string& path) {
  return sha256File(path, core::Context::Background());
}

core::Expected<std::string> sha256File(const std::string& path, const core::Context& ctx) {
  // One buffer and one digest context per worker thread, reused for every file it hashes.
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBufferSize]);
  // If allocation fails, the null pointer stays in this thread_local, and every later call on this
  // thread fails here.
  thread_local const std::unique_ptr<EVP_MD_CTX, MdContextFree> md(EVP_MD_CTX_new());
  if (!md) return core::Failf("sha256 {}: cannot allocate a digest context", path);

  auto file = platform::FileReader::Open(path);
  if (!file) return core::Fail(file.error());
  // Init resets the reused context, so nothing left over from this thread's previous file carries
  // into the new digest.
  if (EVP_DigestInit_ex2(md.get(), sha256Algorithm(), nullptr) != 1) {
    return core::Failf("sha256 {}: digest init failed", path);
  }
  // Plain reads rather than a memory map: a file truncated under us shortens the read
  // instead of faulting the process.
  while (true) {
    // Cancellation is checked before each read, so a cancelled context stops the hash within one 1
    // MiB read.
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto n = file->Read(std::span(buffer.get(), readBufferSize));
    if (!n) return core::Fail(n.error());
    if (*n > 0 && EVP_DigestUpdate(md.get(), buffer.get(), *n) != 1) {
      return core::Failf("sha256 {}: digest update failed", path);
    }
    // A read that fills less than the buffer ends the loop; an exactly 3 MiB file takes three full
    // reads and then one read of 0 bytes.
    if (*n < readBufferSize) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
    return core::Failf("sha256 {}: digest final failed", path);
  }
  return hexDigest(digest, length);
}

}  // namespace talmora::patcher
