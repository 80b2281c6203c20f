# The tree-sitter runtime and grammars: pinned in cmake/grammars/pins.cmake, fetched from the npm
# registry, verified, and compiled ONCE into a cache folder outside the source tree that every
# build directory (and later CI runs on the same machine) shares:
#   ${QV_CACHE_DIR} if set, else $HOME/.cache/quorvane
# The cache entry is keyed by the pin list, the pipeline's own files and the compilers, so a
# changed pin or compiler builds a fresh entry. An entry is used only once its COMPLETE marker
# exists; a failed or interrupted build leaves no marker and the next configure carries on (the
# Ninja build inside the entry is incremental). Configures that find the marker do no work.
#
# Defines the target qv_grammars: the static library with the runtime and every grammar, the
# runtime's include folder (<tree_sitter/api.h>) and the generated qv_grammar_entries.h that
# lists the linked entry points for lang::language.

set(QV_GRAMMAR_DIR ${CMAKE_CURRENT_LIST_DIR}/grammars)
set(QV_GRAMMAR_PINS ${QV_GRAMMAR_DIR}/pins.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QV_GRAMMAR_PINS} ${QV_GRAMMAR_DIR}/fetch.sh ${QV_GRAMMAR_DIR}/project/CMakeLists.txt)

# First pass over the pin list: collect what to fetch and which entry points exist.
set(QV_GRAMMAR_FETCH_ARGS "")
set(QV_GRAMMAR_ENTRY_POINTS "")
set(QV_GRAMMAR_RUNTIME_INCLUDE "")
macro(qv_grammar_runtime)
  cmake_parse_arguments(_R "" "PACKAGE;VERSION;LICENSE;INTEGRITY;SOURCE;INCLUDE;PRIVATE_INCLUDE" "" ${ARGN})
  string(APPEND QV_GRAMMAR_FETCH_ARGS "${_R_PACKAGE}@${_R_VERSION}\n${_R_INTEGRITY}\n@SRC@/runtime\n-\n")
  set(QV_GRAMMAR_RUNTIME_INCLUDE ${_R_INCLUDE})
endmacro()
# A package's mend, if any: cmake/grammars/patches/<id>.patch, applied by fetch.sh.
set(QV_GRAMMAR_PATCHES "")
macro(qv_grammar_pin id)
  cmake_parse_arguments(_P "" "PACKAGE;VERSION;LICENSE;INTEGRITY" "" ${ARGN})
  if(NOT _P_INTEGRITY MATCHES "^sha512-")
    message(FATAL_ERROR "grammar pin ${id}: missing sha512 integrity")
  endif()
  set(_patch "-")
  if(EXISTS ${QV_GRAMMAR_DIR}/patches/${id}.patch)
    set(_patch ${QV_GRAMMAR_DIR}/patches/${id}.patch)
    list(APPEND QV_GRAMMAR_PATCHES ${_patch})
  endif()
  string(APPEND QV_GRAMMAR_FETCH_ARGS "${_P_PACKAGE}@${_P_VERSION}\n${_P_INTEGRITY}\n@SRC@/${id}\n${_patch}\n")
endmacro()
macro(qv_grammar_unit id)
  cmake_parse_arguments(_U "" "DIR" "SOURCES;ENTRY;DEFINES" ${ARGN})
  list(APPEND QV_GRAMMAR_ENTRY_POINTS ${_U_ENTRY})
endmacro()
include(${QV_GRAMMAR_PINS})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_GRAMMAR_PATCHES})

# QV_SANITIZE builds the grammars (and the project, see CMakeLists.txt) with AddressSanitizer and
# UndefinedBehaviorSanitizer and keeps their assertions: the flavour the grammar sweep runs under
# to find scanners that read or write out of bounds. Release builds compile them with NDEBUG.
if(QV_SANITIZE)
  set(QV_GRAMMAR_FLAVOUR sanitize)
else()
  set(QV_GRAMMAR_FLAVOUR release)
endif()

# The cache entry's key.
if(DEFINED ENV{QV_CACHE_DIR} AND NOT "$ENV{QV_CACHE_DIR}" STREQUAL "")
  set(QV_CACHE_ROOT $ENV{QV_CACHE_DIR})
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(QV_CACHE_ROOT $ENV{HOME}/.cache/quorvane)
else()
  message(FATAL_ERROR "grammars: neither QV_CACHE_DIR nor HOME is set")
endif()
file(READ ${QV_GRAMMAR_PINS} _pins)
file(READ ${QV_GRAMMAR_DIR}/fetch.sh _fetch)
file(READ ${QV_GRAMMAR_DIR}/project/CMakeLists.txt _project)
# Patches count by name and content, never by where the checkout lies: every worktree and clone
# with the same pins shares one cache entry.
set(_patches "")
foreach(p ${QV_GRAMMAR_PATCHES})
  file(READ ${p} _one)
  get_filename_component(_name ${p} NAME)
  string(APPEND _patches "${_name}\n${_one}\n")
endforeach()
string(SHA256 QV_GRAMMAR_KEY "${_pins}\n${_fetch}\n${_project}\n${_patches}\n${QV_GRAMMAR_FLAVOUR}\n${CMAKE_C_COMPILER}\n${CMAKE_C_COMPILER_VERSION}\n${CMAKE_CXX_COMPILER}\n${CMAKE_CXX_COMPILER_VERSION}\n${CMAKE_SYSTEM_PROCESSOR}")
string(SUBSTRING ${QV_GRAMMAR_KEY} 0 16 QV_GRAMMAR_KEY)
set(QV_GRAMMAR_CACHE ${QV_CACHE_ROOT}/grammars/${QV_GRAMMAR_KEY})
set(QV_GRAMMAR_LIB ${QV_GRAMMAR_CACHE}/build/libqv_grammars.a)

function(qv_grammar_fail what log)
  set(tail "")
  if(EXISTS ${log})
    file(READ ${log} tail)
    string(LENGTH "${tail}" n)
    if(n GREATER 6000)
      math(EXPR from "${n} - 6000")
      string(SUBSTRING "${tail}" ${from} -1 tail)
    endif()
  endif()
  message(FATAL_ERROR "grammars: ${what} failed (full log: ${log}); the next configure retries.\n${tail}")
endfunction()

function(qv_grammar_build)
  set(cache ${QV_GRAMMAR_CACHE})
  set(log_dir ${cache}/logs)
  file(MAKE_DIRECTORY ${log_dir})
  cmake_host_system_information(RESULT ncpu QUERY NUMBER_OF_LOGICAL_CORES)
  if(ncpu LESS 1)
    set(ncpu 4)
  endif()
  find_program(QV_NPM npm)
  if(NOT QV_NPM)
    message(FATAL_ERROR "grammars: npm not found; it fetches the pinned grammar packages (install npm)")
  endif()

  message(STATUS "grammars: fetching packages into ${cache}/src")
  string(REPLACE "@SRC@" "${cache}/src" args "${QV_GRAMMAR_FETCH_ARGS}")
  file(WRITE ${cache}/fetch.args "${args}")
  execute_process(
    COMMAND sh -c "xargs -d '\\n' -n 4 -P ${ncpu} sh \"$1\" < \"$2\"" fetch
            ${QV_GRAMMAR_DIR}/fetch.sh ${cache}/fetch.args
    RESULT_VARIABLE rc OUTPUT_FILE ${log_dir}/fetch.log ERROR_FILE ${log_dir}/fetch.log)
  if(NOT rc EQUAL 0)
    qv_grammar_fail("fetching the grammar packages" ${log_dir}/fetch.log)
  endif()

  # The pipeline project lives in the cache entry itself, so that any checkout with the same key
  # can resume a build that another one started.
  configure_file(${QV_GRAMMAR_DIR}/project/CMakeLists.txt ${cache}/project/CMakeLists.txt COPYONLY)
  configure_file(${QV_GRAMMAR_PINS} ${cache}/project/pins.cmake COPYONLY)
  message(STATUS "grammars: compiling the runtime and grammars (once per machine)")
  set(gen_args)
  if(CMAKE_GENERATOR STREQUAL "Ninja" AND CMAKE_MAKE_PROGRAM)
    list(APPEND gen_args -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${cache}/project -B ${cache}/build -G Ninja
            -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
            -DQV_GRAMMAR_SRC=${cache}/src -DQV_GRAMMAR_PINS=${cache}/project/pins.cmake
            -DQV_GRAMMAR_FLAVOUR=${QV_GRAMMAR_FLAVOUR} ${gen_args}
    RESULT_VARIABLE rc OUTPUT_FILE ${log_dir}/configure.log ERROR_FILE ${log_dir}/configure.log)
  if(NOT rc EQUAL 0)
    qv_grammar_fail("configuring the grammar build" ${log_dir}/configure.log)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${cache}/build --parallel ${ncpu}
    RESULT_VARIABLE rc OUTPUT_FILE ${log_dir}/build.log ERROR_FILE ${log_dir}/build.log)
  if(NOT rc EQUAL 0)
    qv_grammar_fail("compiling the grammars" ${log_dir}/build.log)
  endif()

  # Every entry point of the pin list must be in the library before the entry counts as done.
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${QV_GRAMMAR_LIB}
    RESULT_VARIABLE rc OUTPUT_VARIABLE syms ERROR_VARIABLE nm_err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "grammars: nm ${QV_GRAMMAR_LIB} failed: ${nm_err}")
  endif()
  foreach(e ${QV_GRAMMAR_ENTRY_POINTS})
    if(NOT syms MATCHES " T ${e}\n")
      message(FATAL_ERROR "grammars: ${QV_GRAMMAR_LIB} lacks the entry point ${e}")
    endif()
  endforeach()

  string(TIMESTAMP now UTC)
  file(WRITE ${cache}/COMPLETE.tmp "built ${now} from ${QV_GRAMMAR_PINS}\n")
  file(RENAME ${cache}/COMPLETE.tmp ${cache}/COMPLETE)
endfunction()

if(NOT EXISTS ${QV_GRAMMAR_CACHE}/COMPLETE)
  file(MAKE_DIRECTORY ${QV_CACHE_ROOT}/grammars)
  message(STATUS "grammars: waiting for the cache lock ${QV_GRAMMAR_CACHE}.lock")
  file(LOCK ${QV_GRAMMAR_CACHE}.lock GUARD FILE TIMEOUT 3600 RESULT_VARIABLE lock_rc)
  if(NOT lock_rc EQUAL 0)
    message(FATAL_ERROR "grammars: could not lock ${QV_GRAMMAR_CACHE}.lock: ${lock_rc}")
  endif()
  if(NOT EXISTS ${QV_GRAMMAR_CACHE}/COMPLETE)
    qv_grammar_build()
  endif()
  file(LOCK ${QV_GRAMMAR_CACHE}.lock RELEASE)
endif()

# A cache entry removed after this configure makes the next build configure again (and rebuild it).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_GRAMMAR_CACHE}/COMPLETE)

# The entry points linked into this build, as an X-macro list for lang::language.
set(QV_GRAMMAR_GEN_DIR ${CMAKE_BINARY_DIR}/generated/grammars)
set(_entries "")
foreach(e ${QV_GRAMMAR_ENTRY_POINTS})
  string(APPEND _entries " \\\n  X(${e})")
endforeach()
file(CONFIGURE OUTPUT ${QV_GRAMMAR_GEN_DIR}/qv_grammar_entries.h
  CONTENT "#pragma once\n// Generated by cmake/grammars.cmake from cmake/grammars/pins.cmake.\n#define QV_GRAMMAR_ENTRIES(X)${_entries}\n")

add_library(qv_grammars STATIC IMPORTED GLOBAL)
set_target_properties(qv_grammars PROPERTIES
  IMPORTED_LOCATION ${QV_GRAMMAR_LIB}
  IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX"
  INTERFACE_INCLUDE_DIRECTORIES "${QV_GRAMMAR_CACHE}/src/runtime/${QV_GRAMMAR_RUNTIME_INCLUDE};${QV_GRAMMAR_GEN_DIR}")

# Test programs link the grammars as one shared object of the build tree instead of a copy each:
# the tables run past 100 MB, and sixty test programs with a copy apiece filled the disk. The
# shipped programs keep the static library. Listed first on a test's link line, the shared object
# defines every grammar symbol, so no member of the static archive is pulled in beside it.
file(CONFIGURE OUTPUT ${QV_GRAMMAR_GEN_DIR}/qv_grammars_shared.c
  CONTENT "/* Generated by cmake/grammars.cmake: the shared grammar library has no code of its own. */\n")
add_library(qv_grammars_shared SHARED ${QV_GRAMMAR_GEN_DIR}/qv_grammars_shared.c)
target_link_libraries(qv_grammars_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qv_grammars>")
target_link_options(qv_grammars_shared PRIVATE "LINKER:-Bsymbolic")
set_target_properties(qv_grammars_shared PROPERTIES LINKER_LANGUAGE CXX)
target_include_directories(qv_grammars_shared INTERFACE
  "${QV_GRAMMAR_CACHE}/src/runtime/${QV_GRAMMAR_RUNTIME_INCLUDE}" "${QV_GRAMMAR_GEN_DIR}")
