// Content hashes of installed and downloaded files. Safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// The file's SHA-256 as 64 lower-case hex digits, through the Hash setting when it is set.
[[nodiscard]] core::Expected<std::string> hashFile(const Updater& u, const std::string& path);

// Streams the file through SHA-256 with a buffer reused per thread, so memory stays flat
// whatever the file's size. A file that changes while it is read yields some digest or a
// read error, never a crash.
[[nodiscard]] core::Expected<std::string> sha256File(const std::string& path);
// The same, asking `ctx` before every read: a cancelled context ends it with its error.
[[nodiscard]] core::Expected<std::string> sha256File(const std::string& path,
                                                     const core::Context& ctx);
// SHA-256 of bytes handed over in pieces, as sha256File would give for a file of them all.
// One object per thread at a time.
class sha256Stream {
 public:
  // Fails only when the digest context cannot be made.
  [[nodiscard]] static core::Expected<sha256Stream> New();
  void update(std::string_view bytes);
  // 64 lower-case hex digits; the object starts over afterwards.
  [[nodiscard]] core::Expected<std::string> finish();

 private:
  struct freeContext {
    void operator()(void* ctx) const;
  };
  explicit sha256Stream(void* ctx) : ctx_(ctx) {}
  std::unique_ptr<void, freeContext> ctx_;  // an EVP_MD_CTX
  bool failed_ = false;
};

// Feeds the first `length` bytes of the file to `into`; fails when the file is shorter or
// cannot be read.
[[nodiscard]] core::Status hashFilePrefix(const std::string& path, int64_t length,
                                          sha256Stream& into);

// Digest bytes as lower-case hex digits.
[[nodiscard]] std::string hexDigest(const unsigned char* digest, size_t length);

}  // namespace talmora::patcher
