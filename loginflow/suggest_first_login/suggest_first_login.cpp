/*
 * Settles the question from the nearest source outward: the environment's flags, then the owner's
 * stored preference, then the identity server. Reading goes to the preferences and staging to
 * MemoryPrefs, both under the same key, so a staged choice does not change the answer of
 * is_feature_enabled until it has been flushed.
 */
#include "loginflow/suggest_first_login/suggest_first_login.h"

#include <memory>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "storage/memory_prefs.h"
#include "storage/preferences.h"

namespace nc::suggest_first_login {

namespace {

constexpr const char* kDontAskAgain = "dont_ask_again_suggest_first_login";

}  // namespace

bool is_feature_enabled(const std::string& owner, bool needOnline)
{
    logging::trace("> nc::suggest_first_login::is_feature_enabled()");
    Environment& environment = getEnvironment();
    // While the grace period lets the password alone in, there is nothing to suggest.
    if (!environment.configuration.suggest_first_login || environment.gracePeriodPasswordOnly.load())
        return false;

    try {
        if (Preferences(owner).get<int>(kDontAskAgain) != 0) return false;
    } catch (const KeyValueDBException& e) {
        if (e.getCode() != err::QV_ENOTFOUND) throw;
        logging::debug("No preference key found, asusming user didn't set it");
    }

    if (!needOnline) return true;
    // The local shared_ptr keeps the authenticator alive for the whole of IsOnline, whatever
    // happens to the environment's own member meanwhile.
    const std::shared_ptr<Authenticator> authenticator = environment.authenticator;
    return authenticator->IsOnline();
}

void store_dont_ask_again_in_memory(const std::string& owner, bool value)
{
    logging::debug("> nc::suggest_first_login::store_dont_ask_again_in_memory()");
    getEnvironment().memoryPrefs->set(owner, kDontAskAgain, value);
}

}  // namespace nc::suggest_first_login
