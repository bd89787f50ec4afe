// nc::LoginCapabilities: the second-factor methods a user may choose from in one logon attempt.
//
// While the identity server answers, the list is the server's; every complete list is saved in the
// data store and becomes the offline source of later attempts, and the HOTP counters of the server
// and of the cached seeds are brought into line (the higher one wins). Offline, the list is the
// stored "oath" methods whose seed is cached on the machine. With seed caching on, a user who has
// OATH methods but no cached seed yet is offered only those, so that the next logon caches one.
//
// Every stored list and seed is keyed by the user's logon name (nc::User::getLogonName). The
// functions take no lock: each data-store access opens its own connection, so resolutions for
// different users may run them at once.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "user_records/capability/capability.h"

namespace nc {

class User;

namespace LoginCapabilities {

// Whether a method passes a platform's filter.
using CapabilityPredicate = std::function<bool(const Capability&)>;

// The platform getters: the whole list filtered to the method types the platform offers, with at
// most two security questions. Windows offers fourteen types; the Mac and the two PAM getters the
// same without "fido2". All four share one signature, so a caller can keep any of them.
std::vector<Capability> GetWindowsCapabilities(const User& user);
std::vector<Capability> GetMacCapabilities(const User& user);
std::vector<Capability> GetPAMCapabilities(const User& user);
std::vector<Capability> GetPAMRemoteCapabilities(const User& user);

// GetAllCapabilities, then the methods the predicate accepts (in order), then limitKBQuestions.
// An empty predicate raises std::bad_function_call.
std::vector<Capability> GetFilteredCapabilities(const User& user,
                                                const CapabilityPredicate& predicate);

// The online list when a server is reachable and answers, else the offline list. When the server
// reports an error of its cloud components, the offline methods whose id the online list lacks are
// added after it (the offline list alone when the online one is empty). A server that answers 503
// (1387) counts as offline; every other failure of the online retrieval is raised.
std::vector<Capability> GetAllCapabilities(const User& user);

// The server's list: {cloud-component-error flag, list}. Saves the list whole unless the flag is
// set, reconciles the HOTP counters, and applies the seed rule to the returned list only. A failed
// request raises nc::WrappedException (its code, "Could not retrieve user capabilities."); a higher
// server counter that cannot be stored raises nc::DataStoreException 1137; data-store errors of the
// save and the seed reads pass unchanged. A refused counter report is only logged.
std::pair<bool, std::vector<Capability>> GetOnlineCapabilities(const User& user);

// The user's stored "oath" methods that have a cached seed, in stored order, each once.
std::vector<Capability> GetOfflineCapabilities(const User& user);

// True exactly when seed caching is on, the list holds an "oath" method and no seed is cached for
// `username`: the user must sign in with an OATH method first. Reads the cached seeds in any case.
bool mustCacheSeedFirst(const std::string& username, const std::vector<Capability>& capabilities);

// Leaves at most two "kbq" methods in the list, drawn at random (seeded from the system time), in
// the list's order; every other method stays where it was.
void limitKBQuestions(std::vector<Capability>& capabilities);

}  // namespace LoginCapabilities
}  // namespace nc
