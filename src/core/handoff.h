// An unbuffered hand-over queue: Put returns only once a taker holds the item, so a
// producer never runs ahead of its workers. Any number of threads may Put and Take.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace talmora::core {

template <class T>
class HandOff {
 public:
  // Blocks until a taker has the item (true) or until `ctx` ends or the queue is closed
  // first (false; the item is dropped).
  bool Put(const Context& ctx, T item) {
    auto wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu_); }
      putters_.notify_all();
    });
    std::unique_lock lock(mu_);
    putters_.wait(lock, [&] { return !slot_ || closed_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    slot_ = std::move(item);
    const uint64_t ticket = ++offered_;
    takers_.notify_one();
    putters_.wait(lock, [&] { return taken_ >= ticket || ctx.Done() || closed_; });
    if (taken_ >= ticket) return true;
    slot_.reset();  // nobody took it: withdraw the offer
    ++taken_;
    putters_.notify_all();
    return false;
  }

  // Blocks until an item is handed over; nullopt once the queue is closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    takers_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    putters_.notify_all();
    return item;
  }

  // Wakes every taker; later Puts fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    takers_.notify_all();
    putters_.notify_all();
  }

 private:
  // Guards slot_, closed_, offered_ and taken_.
  std::mutex mu_;
  // Takers and putters wait apart: an offer wakes one taker, not every idle worker.
  std::condition_variable takers_;
  std::condition_variable putters_;
  std::optional<T> slot_;
  bool closed_ = false;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace talmora::core
