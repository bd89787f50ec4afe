# Helpers that give every target of the project the same compile settings.

# Compile options of our own code.
function(qv_configure_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra ${QV_SANITIZER_FLAGS} ${QV_DEBUG_INFO_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# The standard headers that most of our sources include, precompiled once per configuration (the
# target qvlibpch of the top CMakeLists.txt) and reused by every library made with qv_add_library
# instead of being parsed again for each source. Only headers from outside the project, so that a
# change of one of ours does not rebuild every source.
set(QV_LIBRARY_PRECOMPILED_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <vector>)

# qv_add_library(name [STATIC|SHARED] SOURCES ... [LIBS ...])
function(qv_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED" "" "SOURCES;LIBS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  qv_configure_target(${name})
  target_precompile_headers(${name} REUSE_FROM qvlibpch)
  # Sources compile eight to a unit: each unit parses the headers its sources share once, which
  # takes about half off a clean build of the libraries, and eight still leave units for every
  # core.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# qv_compile_alone(source ...)
# Keeps sources of this folder out of their library's units: those that define private names
# (in an anonymous namespace) which other sources of the library define as well, and those that
# set the preprocessor up for themselves before their includes.
function(qv_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qv_load_platform_first(target)
# Puts libqvplatform.so first among the program's needed libraries. The stand-in defines
# libfido2's device manifest and open (platform/fido_devices.cpp), and a program binds each name to
# the first library of its load order that defines it; CMake's own order puts libfido2 before
# libqvplatform.so whenever a static library that links libfido2 comes first, and moves
# qvplatform even when it is named first, so the library is named before everything else here.
function(qv_load_platform_first target)
  target_link_options(${target} BEFORE PRIVATE
    "LINKER:--push-state,--no-as-needed" $<TARGET_FILE:qvplatform> "LINKER:--pop-state")
  # For the build order and the run path.
  target_link_libraries(${target} PRIVATE qvplatform)
endfunction()
