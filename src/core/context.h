// Cancellation and deadlines, passed as the first argument to anything that blocks.
// A Context is a cheap handle; every operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace talmora::core {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {
struct ContextState;
}

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends.
  static Context Background();

  [[nodiscard]] bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once the context has ended.
  [[nodiscard]] std::optional<Error> Err() const;
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Keeps a callback registered while it lives. Destroying it unregisters the callback
  // and, if the callback is running on another thread, waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<detail::ContextState> state;
    uint64_t id = 0;
  };
  // Runs `fn` once when the context ends, on the thread that ends it; at once, on this
  // thread, when it has already ended.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state;
};

// A child that ends when its parent ends or when the returned function is called.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, whichever is earlier).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                          Clock::time_point deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                         Clock::duration timeout);

// Sleeps for `d` unless the context ends first; true when the whole time passed.
bool SleepFor(const Context& ctx, Clock::duration d);

}  // namespace talmora::core
