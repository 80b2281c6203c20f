#pragma once
// The allocator settings that a long pass over many files needs. With many extraction threads,
// each allocating in an arena of its own what another thread frees, glibc keeps freed space
// resident and raises its limits after every large free (up to 32 and 64 MiB); past that, a
// pass's large buffers stay in the heaps long after it.

namespace heap {

// Large blocks (file contents, element lists, chunk texts) come from mappings of their own and go
// back to the system when freed, and a heap's free top is given back past the allocator's default
// size; both limits are held instead of being raised. Process-wide; harmless to call again.
void keep_limits();

// While one lives, a heap that a thread's first allocation makes takes its whole working size of
// address space at once, none of it touched: grown a few pages at a time instead, a heap changes
// the process's mappings over and over, and every thread's page faults wait while it does. Other
// heaps grow in the same large steps meanwhile. The end restores the allocator's default step.
// Process-wide; for starting worker threads.
class LargeFirstHeaps {
 public:
  LargeFirstHeaps();
  ~LargeFirstHeaps();
  LargeFirstHeaps(const LargeFirstHeaps&) = delete;
  LargeFirstHeaps& operator=(const LargeFirstHeaps&) = delete;
};

// Makes the calling thread's heap, if it has none yet.
void touch_heap();

// Hands the free space of every arena back to the system.
void release_free_memory();

// Drops the pages of the program's read-only segments (constants: the grammars' parse tables
// are most of them; and its code) from the process's resident memory. They are the file's own
// bytes, never written, so they stay in the page cache and come back on their next read at the
// cost of a page fault; segments that are written at load (relocations) are left alone.
void release_program_pages();

}  // namespace heap
