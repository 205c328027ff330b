// Shared set-up of the engine's transfer tests: a game folder in a temp folder, an update
// server on loopback, and an Updater pointed at both with short back-off and stall limits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "updater_fixture.h"

namespace talmora::patcher {

class TransferTest : public ::testing::Test, public UpdaterFixture {
 protected:
  TransferTest() {
    u.Version = "1.2.3";
    u.Timing.stallTimeout = std::chrono::milliseconds(200);
  }
};

// Adds up the byte deltas of a download and keeps every running total.
class ProgressLog {
 public:
  void operator()(int64_t delta) {
    std::lock_guard lock(mu_);
    position_ += delta;
    positions_.push_back(position_);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    position_ = 0;
    positions_.clear();
  }
  [[nodiscard]] std::vector<int64_t> Positions() const {
    std::lock_guard lock(mu_);
    return positions_;
  }

 private:
  mutable std::mutex mu_;  // guards position_ and positions_
  int64_t position_ = 0;
  std::vector<int64_t> positions_;
};

// Bytes that differ at every position, so a shifted or restarted resume shows in the hash.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

}  // namespace talmora::patcher
