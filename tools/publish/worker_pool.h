// Runs independent jobs on a few threads, for the publisher's hashing and checking. Call
// from one thread; every thread it starts has ended when it returns.
#pragma once

#include <cstddef>
#include <functional>

#include "core/context.h"
#include "core/error.h"

namespace talmora::publish {

// How many threads hash at once: enough to keep a fast disk busy, few enough not to
// thrash a slow one.
[[nodiscard]] int DefaultWorkers();

// Calls job(ctx, i) for every i below `count` on up to `workers` threads. The first job
// to fail cancels the context the others see, and its error is returned; jobs not yet
// started then never start. A thread that cannot be started ends the run with an error
// once the threads already started have stopped.
[[nodiscard]] core::Status ForEachParallel(
    const core::Context& ctx, size_t count, int workers,
    const std::function<core::Status(const core::Context& ctx, size_t i)>& job);

}  // namespace talmora::publish
