# SQLCipher 4.5.5, built from the amalgamation that scripts/setup fetches and checks.
# Compiled as C with its OpenSSL crypto provider; never the system's libsqlite3 or libsqlcipher.
set(QV_SQLCIPHER_DIR "${QV_DEPS_DIR}/sqlcipher-4.5.5")
if(NOT EXISTS "${QV_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher amalgamation not found in ${QV_SQLCIPHER_DIR}; run scripts/setup first")
endif()

add_library(sqlcipher STATIC "${QV_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${QV_SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PUBLIC  SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1)
# Optimised even in debug builds, and without debug information: the amalgamation is large and
# nobody steps through it (a sanitizer report still names a function of it by the symbol table),
# and its line tables alone took a fifth of its compile, which each sanitizer configuration pays.
target_compile_options(sqlcipher PRIVATE -O2 -g0 -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
if(QV_SANITIZE STREQUAL "thread")
  # The amalgamation is not instrumented; keep TSan from reporting its internals as races.
  target_compile_options(sqlcipher PRIVATE -fsanitize=thread)
endif()
