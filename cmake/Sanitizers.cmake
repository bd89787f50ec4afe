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

if(QV_SANITIZER_FLAGS)
  # The link step of every binary needs the runtime, also of binaries with no instrumented source.
  add_link_options(${QV_SANITIZER_FLAGS})
endif()
