#include "patcher/following_hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "patcher/hashing.h"

namespace talmora::patcher {
namespace {

constexpr size_t readBlock = 256 * 1024;

std::string finalDigest(EVP_MD_CTX* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  return hexDigest(digest, len);
}

}  // namespace

followingHash::followingHash(std::string path)
    : path_(std::move(path)), thread_([this](std::stop_token stop) { run(stop); }) {}

followingHash::~followingHash() {
  thread_.request_stop();
  thread_.join();
}

void followingHash::written(int64_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (n < target_) ++generation_;
    // Waking the hasher for every small block would cost more than the hashing itself.
    wake = n < target_ || (wakeAt_ && n >= *wakeAt_);
    target_ = n;
  }
  if (wake) cv_.notify_all();
}

core::Expected<std::string> followingHash::digest(int64_t size) {
  std::unique_lock lock(mu_);
  target_ = size;
  final_ = size;
  cv_.notify_all();
  cv_.wait(lock, [&] { return result_.has_value(); });
  return *result_;
}

void followingHash::run(std::stop_token stop) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, &std::fclose);
  std::vector<char> buffer(readBlock);
  int64_t hashed = 0;
  uint64_t generation = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::unique_lock lock(mu_);
  auto finish = [&](core::Expected<std::string> result) {
    result_ = std::move(result);
    cv_.notify_all();
  };
  while (true) {
    wakeAt_ = hashed + static_cast<int64_t>(readBlock);
    cv_.wait(lock, stop, [&] {
      return generation_ != generation || target_ >= *wakeAt_ ||
             (final_ && (hashed >= *final_ || target_ > hashed));
    });
    wakeAt_.reset();
    if (stop.stop_requested()) return;
    if (generation_ != generation) {  // the file starts over, maybe as a new file
      generation = generation_;
      hashed = 0;
      file.reset();
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
      continue;
    }
    if (final_ && hashed >= *final_) return finish(finalDigest(md.get()));
    const size_t want = static_cast<size_t>(std::min<int64_t>(target_ - hashed, readBlock));
    lock.unlock();
    if (!file) file.reset(std::fopen(path_.c_str(), "rbe"));
    size_t n = 0;
    int err = 0;
    if (!file) {
      err = errno;
    } else if (std::fseek(file.get(), static_cast<long>(hashed), SEEK_SET) != 0) {
      err = errno;
    } else {
      n = std::fread(buffer.data(), 1, want, file.get());
      if (n == 0) err = std::ferror(file.get()) ? errno : 0;
    }
    lock.lock();
    if (generation_ != generation) continue;  // read from a file that has since restarted
    if (n == 0) {
      if (err != 0) return finish(core::Fail(core::OsError("read", path_, err)));
      return finish(core::Failf("read {}: file ends at {} bytes", path_, hashed));
    }
    EVP_DigestUpdate(md.get(), buffer.data(), n);
    hashed += static_cast<int64_t>(n);
  }
}

}  // namespace talmora::patcher
