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
      { std::lock_guard lock(mu); }
      putters.notify_all();
    });
    std::unique_lock lock(mu);
    putters.wait(lock, [&] { return !slot || closed || ctx.Done(); });
    if (closed || ctx.Done()) return false;
    slot = std::move(item);
    const uint64_t ticket = ++offered;
    takers.notify_one();
    putters.wait(lock, [&] { return taken >= ticket || ctx.Done() || closed; });
    if (taken >= ticket) return true;
    slot.reset();  // nobody took it: withdraw the offer
    ++taken;
    putters.notify_all();
    return false;
  }

  // Blocks until an item is handed over; nullopt once the queue is closed.
  std::optional<T> Take() {
    std::unique_lock lock(mu);
    takers.wait(lock, [&] { return slot.has_value() || closed; });
    if (!slot) return std::nullopt;
    std::optional<T> item = std::move(slot);
    slot.reset();
    ++taken;
    putters.notify_all();
    return item;
  }

  // Wakes every taker; later Puts fail.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    takers.notify_all();
    putters.notify_all();
  }

 private:
  // Guards slot, closed, offered and taken.
  std::mutex mu;
  // Takers and putters wait apart: an offer wakes one taker, not every idle worker.
  std::condition_variable takers;
  std::condition_variable putters;
  std::optional<T> slot;
  bool closed = false;
  uint64_t offered = 0;
  uint64_t taken = 0;
};

}  // namespace talmora::core
