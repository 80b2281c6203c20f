#include "util/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace thread_name {

void set(std::string_view name) {
  // Linux keeps 16 bytes with the terminating zero and refuses anything longer outright.
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace thread_name
