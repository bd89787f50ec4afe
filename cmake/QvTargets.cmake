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
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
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
