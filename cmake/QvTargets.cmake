# Helpers that give every target of the project the same compile settings.

# Compile options of our own code.
function(qv_configure_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra ${QV_SANITIZER_FLAGS} ${QV_DEBUG_INFO_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# qv_add_library(name [STATIC|SHARED] SOURCES ... [LIBS ...])
function(qv_add_library name)
  cmake_parse_arguments(ARG "STATIC;SHARED" "" "SOURCES;LIBS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  qv_configure_target(${name})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()
