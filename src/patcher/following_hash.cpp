#include "patcher/internal/following_hash.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "patcher/hashing.h"
#include "platform/file_reader.h"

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
    : path(std::move(path)), thread([this](std::stop_token stop) { run(stop); }) {}

followingHash::~followingHash() {
  thread.request_stop();
  thread.join();
}

void followingHash::written(int64_t n) {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    if (n < target) ++generation;
    // Waking the hasher for every small block would cost more than the hashing itself.
    wake = n < target || (wakeAt && n >= *wakeAt);
    target = n;
  }
  if (wake) cv.notify_all();
}

core::Expected<std::string> followingHash::digest(int64_t size) {
  std::unique_lock lock(mu);
  target = size;
  final = size;
  cv.notify_all();
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

void followingHash::run(std::stop_token stop) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::optional<platform::FileReader> file;
  std::vector<unsigned char> buffer(readBlock);
  int64_t hashed = 0;
  uint64_t seenGeneration = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::unique_lock lock(mu);
  auto finish = [&](core::Expected<std::string> outcome) {
    result = std::move(outcome);
    cv.notify_all();
  };
  while (true) {
    wakeAt = hashed + static_cast<int64_t>(readBlock);
    cv.wait(lock, stop, [&] {
      return generation != seenGeneration || target >= *wakeAt ||
             (final && (hashed >= *final || target > hashed));
    });
    wakeAt.reset();
    if (stop.stop_requested()) return;
    if (generation != seenGeneration) {  // the file starts over, maybe as a new file
      seenGeneration = generation;
      hashed = 0;
      file.reset();
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
      continue;
    }
    if (final && hashed >= *final) return finish(finalDigest(md.get()));
    const size_t want = static_cast<size_t>(std::min<int64_t>(target - hashed, readBlock));
    lock.unlock();
    std::optional<core::Error> failed;
    size_t n = 0;
    if (!file) {
      if (auto opened = platform::FileReader::Open(path)) {
        file = std::move(*opened);
      } else {
        // Reported as the read it stands in for, with the system's reason.
        const auto code = core::ErrorCode(opened.error());
        failed = code ? core::OsError("read", path, *code) : opened.error();
      }
    }
    if (file) {
      // A positional read: the offset is 64-bit on every target, where fseek's long is not.
      if (auto got = file->ReadAt(std::span(buffer.data(), want), hashed)) {
        n = *got;
      } else {
        failed = got.error();
      }
    }
    lock.lock();
    if (generation != seenGeneration) continue;  // read from a file that has since restarted
    if (n == 0) {
      if (failed) return finish(core::Fail(*failed));
      return finish(core::Failf("read {}: file ends at {} bytes", path, hashed));
    }
    // Hashed outside the lock: the writer reports each block under it and must not wait
    // for this. A restart meanwhile is seen at the next turn, which starts the digest over.
    lock.unlock();
    EVP_DigestUpdate(md.get(), buffer.data(), n);
    hashed += static_cast<int64_t>(n);
    lock.lock();
  }
}

}  // namespace talmora::patcher
