#include "util/heap.hpp"

#include <malloc.h>

namespace heap {

void keep_limits() {
#if defined(__GLIBC__)
  // Setting a limit stops its raising. Blocks from 256 KiB on are mapped on their own; the trim
  // limit stays at the allocator's default.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace heap
