/*
 * Keeps one shared ContextState per context: its error, deadline and callbacks sit under one
 * mutex, and a condition variable wakes the waiters. cancel sets the error once, then runs each
 * callback with the lock released. WithCancel ties a child to its parent through an OnDone
 * callback kept in parentLink and dropped when the child ends. Deadlines are checked lazily by Err
 * and OnDone, and one DeadlineTimer thread also cancels each context when its deadline passes; the
 * timer holds only weak pointers, so it keeps no context alive.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talmora::core {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  // Guards every field below (`deadline` only while it is written: see expired()).
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // Together with runningThread, this lets Registration::Reset wait for a callback that is
  // running, except on the callback's own thread.
  uint64_t runningId = 0;  // callback being run by cancel, 0 for none
  std::thread::id runningThread;
  Context::Registration parentLink;  // unregistered when this context ends

  void cancel(const Error& reason);
  // Reads `deadline` without the lock, on purpose: it is written only while the context is
  // being made (WithCancel, WithDeadline), before any other thread can hold it, and never
  // again, so every later read sees the final value. Err() asks this for every block hashed
  // and every entry unpacked; the lock there would make those threads queue on one mutex.
  bool expired() {
    if (deadline && Clock::now() >= *deadline) {
      cancel(ErrDeadlineExceeded);
      return true;
    }
    return false;
  }
};

void ContextState::cancel(const Error& reason) {
  std::unique_lock lock(mu);
  // Later calls do nothing, so the first reason is the one that stays.
  if (err) return;
  err = reason;
  cv.notify_all();
  while (!callbacks.empty()) {
    // The callback is removed before it runs, so a Reset made for it finds nothing to erase and
    // checks runningId instead.
    auto node = callbacks.extract(callbacks.begin());
    runningId = node.key();
    runningThread = std::this_thread::get_id();
    // With the lock released, a callback may call Err, OnDone or Reset on this context without
    // deadlocking.
    lock.unlock();
    node.mapped()();
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
  // The link is moved out under the lock and destroyed after the unlock: its Reset locks the
  // parent's mutex and may wait there.
  Context::Registration link = std::move(parentLink);
  lock.unlock();
  // Dropping the link removes this context's callback from its parent.
}

// One thread ends every context whose deadline passes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }
  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu);
    pending.emplace(when, std::move(state));
    cv.notify_all();
  }

 private:
  DeadlineTimer() : thread([this](std::stop_token stop) { loop(stop); }) {}

  void loop(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      if (pending.empty()) {
        cv.wait(lock, stop, [&] { return !pending.empty(); });
        continue;
      }
      auto when = pending.begin()->first;
      if (Clock::now() < when) {
        // Wakes early when Add inserts an earlier deadline; only this thread erases, so `pending`
        // is not empty here.
        cv.wait_until(lock, stop, when, [&] { return pending.begin()->first < when; });
        continue;
      }
      // A context that has already been destroyed gives null, and its entry is simply dropped.
      auto state = pending.begin()->second.lock();
      pending.erase(pending.begin());
      // Unlocked so that callbacks run by cancel can call Add, for example through WithDeadline,
      // without deadlocking.
      lock.unlock();
      if (state) state->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  // Guards pending.
  std::mutex mu;
  std::condition_variable_any cv;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> pending;
  std::jthread thread;
};

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  // Every Background context shares this one state, which has no deadline and nothing that cancels
  // it.
  static const auto state = std::make_shared<ContextState>();
  return Context(state);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  // Checked first, so a passed deadline counts even before the timer thread gets to it.
  if (state->expired()) return ErrDeadlineExceeded;
  std::lock_guard lock(state->mu);
  return state->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state->mu);
  return state->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(state->mu);
  // The wait never runs past the deadline; after it, Done() sees the deadline through expired().
  auto limit = state->deadline ? std::min(until, *state->deadline) : until;
  state->cv.wait_until(lock, limit, [&] { return state->err.has_value(); });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state = std::move(other.state);
    id = std::exchange(other.id, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state) return;
  auto owner = std::move(state);
  std::unique_lock lock(owner->mu);
  // erase gives 0 once cancel has extracted the callback. Waiting on the thread that runs the
  // callback would never end, since that callback is the one unregistering itself.
  if (owner->callbacks.erase(id) == 0 && owner->runningId == id &&
      owner->runningThread != std::this_thread::get_id()) {
    owner->cv.wait(lock, [&] { return owner->runningId != id; });
  }
  id = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  // May cancel the context now, so that `fn` runs at once instead of being stored.
  state->expired();
  std::unique_lock lock(state->mu);
  if (state->err) {
    lock.unlock();
    fn();
    return {};
  }
  Registration reg;
  reg.state = state;
  reg.id = state->nextId++;
  state->callbacks.emplace(reg.id, std::move(fn));
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.Deadline();
  std::weak_ptr<ContextState> weak = state;
  std::weak_ptr<ContextState> weakParent = parent.state;
  // Holds only weak pointers, so the parent's callback map does not keep the child alive.
  auto link = parent.OnDone([weak, weakParent] {
    auto child = weak.lock();
    if (!child) return;
    Error reason = ErrCanceled;
    if (auto p = weakParent.lock()) {
      std::lock_guard lock(p->mu);
      // The child ends with the parent's own reason, so a parent's deadline shows up as
      // ErrDeadlineExceeded.
      if (p->err) reason = *p->err;
    }
    child->cancel(reason);
  });
  {
    std::lock_guard lock(state->mu);
    // When the parent had already ended, cancel has already run; a link stored now would never be
    // dropped.
    if (!state->err) state->parentLink = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->cancel(ErrCanceled);
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state->mu);
    // Keeps the earlier of the two deadlines.
    if (!ctx.state->deadline || deadline < *ctx.state->deadline) ctx.state->deadline = deadline;
    deadline = *ctx.state->deadline;
  }
  detail::DeadlineTimer::Get().Add(deadline, ctx.state);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  while (true) {
    auto left = until - Clock::now();
    // Once the full time has passed, this still gives false when the context ended in the
    // meantime.
    if (left <= Clock::duration::zero()) return !ctx.Done();
    if (ctx.WaitFor(left)) return false;
  }
}

}  // namespace talmora::core
