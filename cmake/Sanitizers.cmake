# Instrumentation flags for our own targets. Third-party code (the SQLCipher amalgamation) is
# compiled without them; see SQLCipher.cmake.
set(QV_SANITIZER_FLAGS "")
if(QV_SANITIZE STREQUAL "address")
  set(QV_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QV_SANITIZE STREQUAL "thread")
  set(QV_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QV_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "QV_SANITIZE must be none, address or thread (got '${QV_SANITIZE}')")
endif()

# Debug information of our own code in the sanitizer configurations: line tables and function
# names (-g1), which is all a sanitizer report prints of a frame (function, file:line; at -O0
# nothing is inlined, so the frames are those of the source). Full -g adds the variables and types
# a debugger shows: a fifth more object code, the slower compile and link of every test program,
# and gigabytes more on disk. QV_FULL_DEBUG_INFO=ON brings it back for a debugging session.
option(QV_FULL_DEBUG_INFO "Full debug information (-g) in the sanitizer configurations too" OFF)
set(QV_DEBUG_INFO_FLAGS "")
if(NOT QV_SANITIZE STREQUAL "none" AND NOT QV_FULL_DEBUG_INFO)
  set(QV_DEBUG_INFO_FLAGS "$<$<CONFIG:Debug>:-g1>")
endif()

# qv_asio_sources(files...): sources of the current folder built on Boost.Asio. Asio fences its
# handler calls; ThreadSanitizer does not model fences (GCC warns) and sees the mutexes of the
# handler queues and strands instead, so the warning is turned off for them.
function(qv_asio_sources)
  if(QV_SANITIZE STREQUAL "thread")
    set_source_files_properties(${ARGN} PROPERTIES
      COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>")
  endif()
endfunction()

if(QV_SANITIZER_FLAGS)
  # The link step of every binary needs the runtime, also of binaries with no instrumented source.
  add_link_options(${QV_SANITIZER_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QV_SANITIZE STREQUAL "address")
    # clang links the sanitizer runtime statically into programs and leaves it out of shared
    # libraries, which then do not link (the module and the test modules link with --no-undefined)
    # and, once loaded, would need the program's copy. The shared runtime, as GCC uses, is one copy
    # for the program and every library it loads; the binaries find it in clang's runtime folder.
    # ThreadSanitizer keeps the static runtime: clang 14's shared one crashes at the start of every
    # program (libstdc++ registers its exit handler before that runtime has set itself up).
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
      OUTPUT_VARIABLE QV_SANITIZER_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_DIRECTORY "${QV_SANITIZER_RUNTIME_DIR}")
      message(FATAL_ERROR "no sanitizer runtime folder of clang: '${QV_SANITIZER_RUNTIME_DIR}'")
    endif()
    add_link_options(-shared-libsan "LINKER:-rpath,${QV_SANITIZER_RUNTIME_DIR}")
  endif()
endif()

if(QV_SANITIZER_FLAGS)
  # Every test process loads libqvplatform.so, and many load the product's module: built with the
  # sanitizers, such a library carries hundreds of thousands of relative relocations of the
  # sanitizers' data (about 300,000 in libqvplatform.so) that the dynamic loader reads and applies
  # at every start. Packed (DT_RELR; the linker uses it only where the C library can read it)
  # the table is a few hundred kilobytes and is applied in a fraction of the time.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QV_LINKER_PACKS_RELATIVE_RELOCATIONS)
  if(QV_LINKER_PACKS_RELATIVE_RELOCATIONS)
    add_link_options(
      "$<$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>:-Wl,-z,pack-relative-relocs>")
  endif()
endif()

# The check that no tile lock is held across a call that can wait (runtime/tile_lock_check.h):
# the tile locks count what each thread holds and the calls that wait abort the process when the
# thread holds one. "auto" turns it on in the sanitizer configurations, which the tests use, and
# leaves it out of the plain one, the product's, which then pays nothing for it. It changes the
# layout of the tiles, so every source of a build gets the same setting.
set(QV_LOCK_CHECKS "auto" CACHE STRING "Tile lock checks: auto (on with a sanitizer), ON or OFF")
set_property(CACHE QV_LOCK_CHECKS PROPERTY STRINGS auto ON OFF)
if(QV_LOCK_CHECKS STREQUAL "auto")
  if(QV_SANITIZE STREQUAL "none")
    set(QV_LOCK_CHECKS_ON OFF)
  else()
    set(QV_LOCK_CHECKS_ON ON)
  endif()
else()
  set(QV_LOCK_CHECKS_ON ${QV_LOCK_CHECKS})
endif()
if(QV_LOCK_CHECKS_ON)
  add_compile_definitions(QV_LOCK_CHECKS=1)
endif()
