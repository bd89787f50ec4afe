/*
 * Builds the list of second-factor methods for a logon from the server, the data store or both. A
 * platform getter hands its type set through filteredBy to GetFilteredCapabilities, which asks
 * GetAllCapabilities for the list and then narrows it. GetAllCapabilities tries
 * GetOnlineCapabilities first and turns to GetOfflineCapabilities when the server is away or
 * reports a cloud component error. Both paths meet in the data store: the online path saves the
 * list that the offline path reads later, and the cached seeds decide what is offered offline and
 * whether the online list shrinks to OATH methods.
 */
#include "loginflow/login_capabilities.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "oath/oath_settings.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "user_records/user/user.h"

namespace nc::LoginCapabilities {
namespace {

using TypeSet = std::set<std::string>;

// The method types the Windows tiles offer; built on first use, then only read.
const TypeSet& windowsTypes()
{
    // Types are compared as whole strings, so "push" does not cover "push_accept". A type absent
    // from this set is dropped by all four platform getters.
    static const TypeSet types{"call",        "sms",
                               "email",       "oath",
                               "push",        "push_accept",
                               "push_accept_symbol", "push_accept_biometric",
                               "push_accept_link",   "help_desk",
                               "kbq",         "yubikey",
                               "pin",         "fido2"};
    return types;
}

// The Mac and PAM sign-ins have no FIDO2 support.
const TypeSet& typesWithoutFido2()
{
    // Derived from the Windows set, so a type added there reaches Mac and PAM as well; of the
    // fourteen entries, thirteen remain here.
    static const TypeSet types = [] {
        TypeSet result = windowsTypes();
        result.erase("fido2");
        return result;
    }();
    return types;
}

// The lambda refers to the set without copying it, so the set must outlive the call; the function
// statics above do.
std::vector<Capability> filteredBy(const User& user, const TypeSet& types)
{
    return GetFilteredCapabilities(
        user, [&types](const Capability& capability) { return types.count(capability.type) > 0; });
}

bool holdsOath(const std::vector<Capability>& capabilities)
{
    return std::any_of(capabilities.begin(), capabilities.end(),
                       [](const Capability& capability) { return capability.type == "oath"; });
}

// Reads the store afresh on each call. GetOnlineCapabilities depends on that, because its own save
// may drop seeds before it looks at them.
std::vector<OATHSettings> getCachedOATHSeeds(const std::string& username)
{
    QV_TRACE(logging::DEBUG);
    DataStore store;
    return OATHTable(store, "").GetOATHSettingsForUser(username);
}

std::vector<Capability> getCapabilitiesList(const std::string& username, const std::string& type)
{
    QV_TRACE(logging::DEBUG);
    DataStore store;
    return CapabilitiesTable(store, username).GetCapabilitiesList(type);
}

// Receives the list before any platform filter or seed rule is applied, so what is stored serves
// every platform's later offline attempts.
void saveCapabilitiesList(const std::string& username, const std::vector<Capability>& capabilities)
{
    QV_TRACE(logging::DEBUG);
    DataStore store;
    CapabilitiesTable(store, username).SetCapabilitiesList(capabilities);
}

// The higher counter wins: the server learns a higher cached counter (passcodes validated on this
// machine while offline), the cache learns a higher server counter (passcodes the server
// validated). The first failure ends the reconciliation; pairs already handled stay as they are.
void syncHOTPCounters(const User& user, const std::vector<Capability>& capabilities)
{
    QV_TRACE(logging::DEBUG);
    for (const OATHSettings& seed : getCachedOATHSeeds(user.getLogonName())) {
        // HOTP codes come from a counter that both sides must agree on; seeds of other token types
        // have nothing to reconcile here.
        if (seed.token_type != "hotp") continue;
        for (const Capability& capability : capabilities) {
            if (capability.id != seed.capability_id) continue;
            // With 12 cached and 9 on the server, the seed is sent so that the server can move up;
            // with 15 on the server, the cached counter is raised to 15. Equal counters need no
            // work.
            if (capability.counter < seed.interval_counter) {
                const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
                if (const std::int32_t code = authenticator->SyncHOTPCounter(user, seed))
                    throw WrappedException(
                        code, "Sync hotp id '" + capability.id + "' counter to server");
            } else if (capability.counter > seed.interval_counter) {
                // A store failure becomes a DataStoreException, which the WrappedException handler
                // in GetOnlineCapabilities does not take. It therefore ends the retrieval, while a
                // refused report to the server does not.
                try {
                    DataStore store;
                    OATHTable(store, capability.id).UpdateHotpCounter(capability.counter);
                } catch (const std::exception&) {
                    throw DataStoreException(
                        err::QV_EFAIL, "Sync hotp id '" + capability.id + "' counter to datastore");
                }
            }
        }
    }
}

}  // namespace

std::vector<Capability> GetWindowsCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    return filteredBy(user, windowsTypes());
}

std::vector<Capability> GetMacCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    return filteredBy(user, typesWithoutFido2());
}

std::vector<Capability> GetPAMCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    return filteredBy(user, typesWithoutFido2());
}

std::vector<Capability> GetPAMRemoteCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    return filteredBy(user, typesWithoutFido2());
}

std::vector<Capability> GetFilteredCapabilities(const User& user,
                                                const CapabilityPredicate& predicate)
{
    QV_TRACE(logging::DEBUG);
    const std::vector<Capability> all = GetAllCapabilities(user);
    // Checked explicitly because copy_if would never call the predicate on an empty list. The
    // retrieval above has run by then, including its save and counter updates.
    if (!predicate) throw std::bad_function_call();
    std::vector<Capability> kept;
    std::copy_if(all.begin(), all.end(), std::back_inserter(kept), predicate);
    // Comes after the filter, so the limit of two is spent only on questions the predicate
    // accepted.
    limitKBQuestions(kept);
    logging::debug("There are ", kept.size(), " valid capabilities after applying filter");
    return kept;
}

std::vector<Capability> GetAllCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    bool cloudComponentError = false;
    std::vector<Capability> result;
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    if (authenticator->IsOnline()) {
        try {
            auto online = GetOnlineCapabilities(user);
            logging::debug("There are ", online.second.size(), " online capabilities available");
            // The move is spelled out because a member of a pair is not moved implicitly on
            // return.
            if (!online.first) return std::move(online.second);
            cloudComponentError = true;
            result = std::move(online.second);
        } catch (const Exception& e) {
            // Only this code turns a failed retrieval into an offline logon. The flag is still
            // false and the result empty, so the offline list alone is returned below.
            if (e.getCode() != err::QV_AUTH_STATUS_SERVICE_UNAVAILABLE) throw;
            logging::warn("IDP services unavailable considering offline login...");
        }
    }

    // After a cloud component error this still reflects an earlier complete list, since
    // GetOnlineCapabilities does not save an incomplete one.
    std::vector<Capability> offline = GetOfflineCapabilities(user);
    if (!cloudComponentError || result.empty()) {
        logging::debug("There are ", offline.size(), " offline capabilities available");
        return offline;
    }

    logging::debug("Cloud component error on IDP, including offline capabilities");
    for (Capability& capability : offline) {
        // With A and B online and B and C offline, the result is A, B, C. The search also covers
        // methods appended by earlier rounds, so an id repeated in the offline list is added once.
        const bool listed =
            std::any_of(result.begin(), result.end(),
                        [&](const Capability& present) { return present.id == capability.id; });
        if (!listed) result.push_back(std::move(capability));
    }
    logging::debug("There are ", result.size(), " capabilities available");
    return result;
}

std::pair<bool, std::vector<Capability>> GetOnlineCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    const std::string username = user.getLogonName();
    Environment& environment = getEnvironment();
    const std::shared_ptr<Authenticator> authenticator = environment.authenticator;

    std::vector<Capability> capabilities;
    bool cloudComponentError = false;
    // Any non-zero code is a failure. It travels in the exception because GetAllCapabilities reads
    // it to choose between going offline and raising.
    if (const std::int32_t code =
            authenticator->RetrieveCapabilities(user, &capabilities, &cloudComponentError))
        throw WrappedException(code, "Could not retrieve user capabilities.");

    // A list the server could not complete must not replace the stored one: the stored list is
    // the offline source of later attempts, and saving drops the seeds of missing methods.
    if (!cloudComponentError) {
        saveCapabilitiesList(username, capabilities);
    } else {
        logging::warn("There was an error on the cloud components of IDP when getting the list of "
                      "second factors, user can still login with other factors if they are "
                      "available");
    }

    try {
        // Runs after the save, so seeds that the save has dropped are no longer reconciled.
        syncHOTPCounters(user, capabilities);
    } catch (const WrappedException& e) {
        logging::error("Couldn't sync HOTP counters: ", e.what(), " (error=", e.getCode(), ")");
    }

    if (!environment.configuration.store_seeds) {
        logging::warn("Seeds cache is disabled by configuration. User can use any available "
                      "second factor method.");
        return {cloudComponentError, std::move(capabilities)};
    }

    // One cached seed of any kind lifts the restriction for the whole list; it need not belong to
    // a method in that list.
    if (!getCachedOATHSeeds(username).empty()) {
        logging::debug("User ", username, " has cached seeds.");
    } else if (holdsOath(capabilities)) {
        logging::debug("No OATH seeds cached and user has OATH-based methods available, user ",
                       username, " must use one of them");
        // A list of push, oath and sms is returned as oath alone. Only the returned copy shrinks;
        // the list saved above keeps all three.
        std::vector<Capability> oathOnly;
        std::copy_if(capabilities.begin(), capabilities.end(), std::back_inserter(oathOnly),
                     [](const Capability& capability) { return capability.type == "oath"; });
        return {cloudComponentError, std::move(oathOnly)};
    } else {
        logging::debug("User ", username,
                       " does not have any cached seed but none of the second factors registered "
                       "are OATH-based. User can use any available second factor method.");
    }
    return {cloudComponentError, std::move(capabilities)};
}

std::vector<Capability> GetOfflineCapabilities(const User& user)
{
    QV_TRACE(logging::DEBUG);
    const std::string username = user.getLogonName();
    const std::vector<Capability> stored = getCapabilitiesList(username, "oath");
    const std::vector<OATHSettings> seeds = getCachedOATHSeeds(username);

    std::vector<Capability> result;
    // Walking the stored list rather than the seeds keeps its order and yields a method once even
    // if several seeds carry its id: stored A, B, C with seeds for C and A gives A, C.
    for (const Capability& capability : stored) {
        const bool seeded =
            std::any_of(seeds.begin(), seeds.end(), [&](const OATHSettings& seed) {
                return seed.capability_id == capability.id;
            });
        if (seeded) result.push_back(capability);
    }
    return result;
}

// States the same rule by which GetOnlineCapabilities narrows its list, so the two must change
// together. A list already narrowed to OATH methods still gives true, until a seed is cached.
bool mustCacheSeedFirst(const std::string& username, const std::vector<Capability>& capabilities)
{
    QV_TRACE(logging::DEBUG);
    const bool seedCached = !getCachedOATHSeeds(username).empty();
    return getEnvironment().configuration.store_seeds && holdsOath(capabilities) && !seedCached;
}

}  // namespace nc::LoginCapabilities
