// A fixed set of worker threads fed one item at a time through an unbuffered hand-over
// queue, so the feeder never runs ahead of its workers. The feeding thread calls Start, Put
// and Wait; the work function runs on the workers. Every way out closes the queue and
// joins the workers: Wait, the destructor, and a worker thread that cannot start, so no
// worker is ever left blocked on a queue nobody closes.
//
// When the items are known up front, RunEach lets each free worker claim the next item
// itself: the same order, and nothing claimed after the pool's context ends, without two
// thread wake-ups per item for a hand-over.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/handoff.h"
#include "core/thread_start.h"

namespace talmora::core {

template <class T>
class WorkerPool {
 public:
  // Runs one item on worker number `worker` (0 up to the count given to Start), for state
  // a worker keeps between its items. `ctx` is the pool's context: it ends when the
  // parent's ends or when any item has failed.
  using Work = std::function<Status(const Context& ctx, int worker, T item)>;

  WorkerPool(const Context& parent, Work work) : parent(parent), work(std::move(work)) {
    std::tie(ctx, cancel) = WithCancel(parent);
  }
  ~WorkerPool() { (void)Wait(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `count` workers. When a thread cannot start, the pool fails with that error:
  // Put refuses from then on, and the workers already started end at Wait.
  void Start(int count) {
    workers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto worker = StartThread([this, i] { run(i); });
      if (!worker) return Fail(worker.error());
      workers.push_back(std::move(*worker));
    }
  }

  // Runs every item of `items` on `count` workers, each claiming the next unclaimed item
  // in order when it is free; none is claimed once the pool's context has ended. Instead
  // of Start, Put and Wait, and gives what Wait gives. `items` must outlive the call.
  [[nodiscard]] Status RunEach(int count, std::span<const T> items) {
    claimable = items;
    Start(count);
    // Released only once every worker started, or the pool failed: a worker that cannot
    // start leaves nothing half run, as with Put.
    go.store(true);
    go.notify_all();
    return Wait();
  }

  // Hands `item` to an idle worker; false, and the item dropped, once the pool's context
  // has ended (the parent's ended or an item failed): stop feeding then.
  bool Put(T item) { return queue.Put(ctx, std::move(item)); }

  // Keeps `err` as the pool's error unless one is kept already, and ends the pool's
  // context, which stops the other workers' items; later errors are dropped.
  void Fail(Error err) {
    std::lock_guard lock(mu);
    if (firstError) return;
    firstError = std::move(err);
    cancel();
  }

  // Closes the queue and waits for every worker. Gives the first error, else the parent
  // context's error when it ended, else success. May be called again; gives the same.
  [[nodiscard]] Status Wait() {
    queue.Close();
    workers.clear();  // joins
    cancel();
    std::lock_guard lock(mu);
    if (firstError) return core::Fail(*firstError);
    if (auto err = parent.Err()) return core::Fail(*err);
    return {};
  }

 private:
  void run(int worker) {
    if (claimable) {
      go.wait(false);
      while (!ctx.Done()) {
        const size_t i = nextClaim.fetch_add(1, std::memory_order_relaxed);
        if (i >= claimable->size()) break;
        runItem(worker, (*claimable)[i]);
      }
      return;
    }
    while (auto item = queue.Take()) runItem(worker, std::move(*item));
  }

  void runItem(int worker, T item) {
    Status done;
    try {
      done = work(ctx, worker, std::move(item));
    } catch (const std::exception& e) {
      // A worker thread must not end the process; the item's failure ends the pool.
      done = core::Fail(Error::New(e.what()));
    }
    if (!done) Fail(done.error());
  }

  const Context parent;
  Context ctx = Context::Background();
  CancelFunc cancel;
  const Work work;
  HandOff<T> queue;
  // Set by RunEach before the workers start, which makes them claim instead of take.
  std::optional<std::span<const T>> claimable;
  std::atomic<size_t> nextClaim{0};
  std::atomic<bool> go{false};
  // Guards firstError.
  std::mutex mu;
  std::optional<Error> firstError;
  std::vector<std::jthread> workers;  // last: joined before the members they use go
};

}  // namespace talmora::core
