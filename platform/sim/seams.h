// Test controls over the module's seams: the named places in the module's code where a thread
// has looked at a fact that another thread writes (the selected tile, an account's change state,
// a stored password, the tile's attempt) and is about to act on what it saw. The module's test
// builds announce each one (nc::seam, runtime/seams.h, which also lists their names); a test
// counts them and holds a thread at one while another thread plays, then lets it go, as a
// reviewer holds a thread in a debugger. The product's builds announce nothing.
//
// Every function is thread-safe; qvsim::reset() zeroes the counts and lets every held thread go.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace qvsim {

inline constexpr std::size_t kEveryArrival = std::numeric_limits<std::size_t>::max();

// The module's announcement: a thread has reached seam `name`. Counted; where the seam is held
// and its hold still takes arrivals, the thread waits there until releaseSeam(name).
void seamReached(const char* name) noexcept;

// How many times seam `name` was reached (held arrivals included).
std::size_t seamCount(const std::string& name);

// From now on the next `arrivals` threads that reach `name` wait there until releaseSeam(name);
// later ones pass.
void holdSeam(const std::string& name, std::size_t arrivals = kEveryArrival);
// Lets every thread waiting at `name` go and holds no more there.
void releaseSeam(const std::string& name);

// Waits until `threads` threads are waiting at `name`, at most `timeout`; false when they are not.
bool waitUntilSeamHeld(const std::string& name, std::size_t threads = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until seam `name` was reached `count` times in all, at most `timeout`; false when it was
// not.
bool waitUntilSeamReached(const std::string& name, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The seam a thread waits at now, where one does (the first by name); empty when none.
std::string heldSeam();

}  // namespace qvsim
