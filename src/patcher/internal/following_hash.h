// SHA-256 of a file that another thread is still writing, so that checking a large download
// overlaps its transfer instead of following it. One writer thread tells it how far the file
// is written; the hashing runs on a thread of its own, which has ended when the object dies.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.h"

namespace talmora::patcher {

class followingHash {
 public:
  explicit followingHash(std::string path);
  ~followingHash();
  followingHash(const followingHash&) = delete;
  followingHash& operator=(const followingHash&) = delete;

  // The file now holds its first `n` bytes. Fewer than before means it was deleted or
  // truncated and is being written again from its start: hashing starts over.
  void written(int64_t n);
  // SHA-256 of the file's first `size` bytes as 64 lower-case hex digits, the bytes read back
  // from the file as sha256File would; an error when they cannot be read.
  [[nodiscard]] core::Expected<std::string> digest(int64_t size);

 private:
  void run(std::stop_token stop);

  const std::string path;
  // Guards target, generation, wakeAt, final and result.
  std::mutex mu;
  std::condition_variable_any cv;
  int64_t target = 0;
  uint64_t generation = 0;
  std::optional<int64_t> wakeAt;  // set while the hasher waits for the file to reach it
  std::optional<int64_t> final;
  std::optional<core::Expected<std::string>> result;
  std::jthread thread;  // last: started once the fields above exist
};

}  // namespace talmora::patcher
