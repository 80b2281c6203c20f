#pragma once
// Names of threads as tools (top, gdb, /proc) show them.

#include <string_view>

namespace thread_name {

// Names the calling thread; a name longer than the platform's 15 bytes is cut, never refused.
void set(std::string_view name);

}  // namespace thread_name
