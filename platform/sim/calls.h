// Test controls over the calls of the stand-in's account and name-translation functions
// (LookupAccountNameW, LookupAccountSidA, DsGetDcNameA, TranslateNameW, TranslateNameA, DsBindW,
// DsCrackNamesA, NetUserGetLocalGroups) and of two smart-card functions (SCardConnectW, whose name
// is the reader asked for, and SCardListReadersW, without names; in either back end, before an
// injected failure is answered): how often each was called, the names each was asked, which
// calls have ended; and, for those, the LDAP functions (ldap_connect, ldap_search_stW, ...) and
// the biometric framework's WinBioCloseSession and WinBioIdentify, a hold that keeps calls waiting
// until the test lets them go, the delay a real domain controller, directory server, card reading
// or framework cannot be made to show on cue. Functions are named by their Windows names. Every
// function is thread-safe; qvsim::reset() empties the records and lets every held call go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// One call as it was asked: the names (the account, the domain or the names to translate) and,
// where the function takes them, its flags and its offered and desired name formats.
struct NameCall {
    std::string function;
    std::vector<std::string> names;
    std::uint32_t flags = 0;
    std::uint32_t offered = 0;
    std::uint32_t desired = 0;
};

// Calls begun, and calls that have returned, of `function`.
std::size_t callCount(const std::string& function);
std::size_t endedCalls(const std::string& function);

// Every call begun of `function`, in order.
std::vector<NameCall> nameCalls(const std::string& function);

// From now on each call of `function` waits, after it was counted and recorded and before it does
// anything else, until releaseCalls(function).
void holdCalls(const std::string& function);
void releaseCalls(const std::string& function);

// Waits until `calls` calls of `function` are waiting in a hold, at most `timeout`; false when
// they are not.
bool waitUntilHeld(const std::string& function, std::size_t calls = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvsim

namespace qvsim::detail {

// Waits while `function` is held (counted for waitUntilHeld), without counting or recording a call.
void waitWhileHeld(const std::string& function);

// Counts and records one call, for the lifetime of the object, and waits while the function is
// held.
class RecordedCall {
public:
    explicit RecordedCall(NameCall call);
    ~RecordedCall();
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;

private:
    std::string function_;
};

}  // namespace qvsim::detail
