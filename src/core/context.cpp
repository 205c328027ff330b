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
  if (err) return;
  err = reason;
  cv.notify_all();
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    runningId = node.key();
    runningThread = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    runningId = 0;
    cv.notify_all();
  }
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
    std::lock_guard lock(mu_);
    pending_.emplace(when, std::move(state));
    cv_.notify_all();
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  void loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (pending_.empty()) {
        cv_.wait(lock, stop, [&] { return !pending_.empty(); });
        continue;
      }
      auto when = pending_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, stop, when, [&] { return pending_.begin()->first < when; });
        continue;
      }
      auto state = pending_.begin()->second.lock();
      pending_.erase(pending_.begin());
      lock.unlock();
      if (state) state->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  // Guards pending_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> pending_;
  std::jthread thread_;
};

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  static const auto state = std::make_shared<ContextState>();
  return Context(state);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (state_->expired()) return ErrDeadlineExceeded;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  auto limit = state_->deadline ? std::min(until, *state_->deadline) : until;
  state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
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
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) == 0 && state->runningId == id_ &&
      state->runningThread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return state->runningId != id_; });
  }
  id_ = 0;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  state_->expired();
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    fn();
    return {};
  }
  Registration reg;
  reg.state_ = state_;
  reg.id_ = state_->nextId++;
  state_->callbacks.emplace(reg.id_, std::move(fn));
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  state->deadline = parent.Deadline();
  std::weak_ptr<ContextState> weak = state;
  std::weak_ptr<ContextState> weakParent = parent.state_;
  auto link = parent.OnDone([weak, weakParent] {
    auto child = weak.lock();
    if (!child) return;
    Error reason = ErrCanceled;
    if (auto p = weakParent.lock()) {
      std::lock_guard lock(p->mu);
      if (p->err) reason = *p->err;
    }
    child->cancel(reason);
  });
  {
    std::lock_guard lock(state->mu);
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
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) ctx.state_->deadline = deadline;
    deadline = *ctx.state_->deadline;
  }
  detail::DeadlineTimer::Get().Add(deadline, ctx.state_);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  while (true) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return !ctx.Done();
    if (ctx.WaitFor(left)) return false;
  }
}

}  // namespace talmora::core
