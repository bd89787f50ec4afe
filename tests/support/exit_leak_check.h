// The leak check of a process that plays the host's exit. What OpenSSL keeps for a thread (its
// error queue, its random generators) is freed by OpenSSL at the thread's end only until its
// clean-up at exit has run: a thread that the module leaves holding it, and that ends after the
// host has begun to exit, leaves it behind for good. A test plays that exit (OPENSSL_cleanup) in a
// child process of its own, so that the test process goes on with OpenSSL, lets the thread end
// there and asks LeakSanitizer.
#pragma once

#include <functional>
#include <string>

namespace qvtest {

// Whether the build has LeakSanitizer (the AddressSanitizer configuration). Without it a test
// runs its steps in its own process, without the exit and without the check: a process forked
// from a process with threads may not start threads of its own under ThreadSanitizer.
bool leakCheckBuilt() noexcept;

// Whether LeakSanitizer finds blocks that nothing points to any more; its report goes to the
// standard error stream. Always false without LeakSanitizer.
bool leaksFound();

// Runs `body` in a child process forked from this one and gives what it answered ("" for
// nothing wrong), or what ended the child otherwise. The child ends with _exit once `body`
// returns: no destructor of the test process runs twice, nor anything after OPENSSL_cleanup.
std::string inChildProcess(const std::function<std::string()>& body);

}  // namespace qvtest
