// The AddressSanitizer settings qvlogonui starts with, before those of ASAN_OPTIONS.
//
// The leak check's scan of dynamic thread-local storage guesses a block's bounds from the bytes
// before it whenever the block starts 16 bytes into a page, and reads garbage for blocks the C
// library took from the sanitizer's allocator; where that happens depends only on how many
// libraries the process has loaded before (the module, its dependencies and the machine's
// system libraries), and the check then ends the run with a fatal error. The module keeps no
// heap memory reachable only from its thread-local variables, so the host does without that scan.
// Only sanitizer builds call this; elsewhere it is an unused function.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
