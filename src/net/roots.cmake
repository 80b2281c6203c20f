# The public roots compiled into the program, taken at build time from Debian's ca-certificates
# package, so that TLS works on a machine whose own store is empty or unreadable.
set(QV_ROOTS_BUNDLE /etc/ssl/certs/ca-certificates.crt)
if(EXISTS ${QV_ROOTS_BUNDLE})
  file(READ ${QV_ROOTS_BUNDLE} QV_ROOTS_PEM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_ROOTS_BUNDLE})
else()
  file(GLOB QV_ROOTS_FILES /usr/share/ca-certificates/mozilla/*.crt)
  list(SORT QV_ROOTS_FILES)
  if(NOT QV_ROOTS_FILES)
    message(FATAL_ERROR "public root certificates not found: install ca-certificates")
  endif()
  set(QV_ROOTS_PEM "")
  foreach(f ${QV_ROOTS_FILES})
    file(READ ${f} one)
    string(APPEND QV_ROOTS_PEM "${one}\n")
  endforeach()
endif()
string(FIND "${QV_ROOTS_PEM}" ")qvroots\"" QV_ROOTS_CLASH)
if(NOT QV_ROOTS_CLASH EQUAL -1)
  message(FATAL_ERROR "root bundle holds the literal's end marker")
endif()
set(QV_ROOTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/qv_builtin_roots.cpp)
file(CONFIGURE OUTPUT ${QV_ROOTS_CPP} CONTENT [=[
// Generated at build time from the ca-certificates bundle; do not edit.
#include "net/tls.hpp"

namespace net {
namespace {
const char ROOTS[] = R"qvroots(@QV_ROOTS_PEM@)qvroots";
}
std::string_view builtin_roots_pem() { return std::string_view(ROOTS, sizeof ROOTS - 1); }
}  // namespace net
]=] @ONLY)
target_sources(qv_net PRIVATE ${QV_ROOTS_CPP})
