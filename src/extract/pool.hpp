#pragma once
// The process-wide data-parallel pool of the extraction engine: one worker per processor, the
// calling thread included. Workers live for the whole process, so per-thread state (parsers)
// survives from one pass to the next.

#include <cstddef>
#include <functional>

namespace pool {

// The number of threads a parallel run uses (the caller included).
size_t threads();

// Sets that number; 0 means one per processor. Not to be called while a run is in progress.
void set_threads(size_t n);

// Runs `fn(i)` for every i in [0, n) on the pool, the calling thread taking part, and returns
// when all have run. Each index runs exactly once; results that `fn` stores by index therefore
// come out in index order whatever the scheduling. The first exception `fn` throws is rethrown
// here after the other indices have run.
void for_each_index(size_t n, const std::function<void(size_t)>& fn);

}  // namespace pool
