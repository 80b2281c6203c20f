#include "util/heap.hpp"

#include <malloc.h>

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>

namespace heap {

void keep_limits() {
#if defined(__GLIBC__)
  // Setting a limit stops its raising. Blocks from 256 KiB on are mapped on their own; the trim
  // limit stays at the allocator's default.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

#if defined(__GLIBC__)
namespace {
// glibc's step when a heap grows, and the largest heap a thread's arena makes.
constexpr int DEFAULT_TOP_PAD = 128 * 1024;
constexpr int THREAD_HEAP_BYTES = 64 * 1024 * 1024;
}  // namespace
#endif

LargeFirstHeaps::LargeFirstHeaps() {
#if defined(__GLIBC__)
  mallopt(M_TOP_PAD, THREAD_HEAP_BYTES);
#endif
}

LargeFirstHeaps::~LargeFirstHeaps() {
#if defined(__GLIBC__)
  mallopt(M_TOP_PAD, DEFAULT_TOP_PAD);
#endif
}

void touch_heap() {
  // The allocator's per-thread cache and arena come with the thread's first allocation.
  void* p = std::malloc(1);
  asm volatile("" : : "r"(p) : "memory");
  std::free(p);
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release_program_pages() {
#if defined(__linux__)
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void*) -> int {
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Loaded and never written: constants and code, not the data that relocations or the
          // program write (those pages are copies, and dropping one would lose what was written).
          // Code that runs again comes back a page at a time.
          if (ph.p_type != PT_LOAD || (ph.p_flags != PF_R && ph.p_flags != (PF_R | PF_X))) continue;
          const uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
          const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
          if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
        return 1;  // the program itself comes first; the shared libraries are not ours to drop
      },
      nullptr);
#endif
}

}  // namespace heap
