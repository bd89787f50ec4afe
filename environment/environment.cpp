#include "environment/environment.h"

#include <exception>

#include "grace_period/grace_period.h"
#include "idp/authenticator.h"
#include "runtime/log.h"
#include "storage/config_database.h"
#include "storage/configuration.h"
#include "storage/data_store.h"
#include "storage/domain_info_cache.h"
#include "storage/memory_prefs.h"
#include "storage/oath_table.h"

namespace nc {

namespace {

const i18n::MessageTable& environmentMessageTable()
{
    return *getEnvironment().messageTable;
}

// Localized texts come from the environment's table (the configured language) from the start.
const bool messageTableSourceRegistered =
    (i18n::setMessageTableSource(&environmentMessageTable), true);

void startGracePeriodOnce(const Configuration& configuration)
{
    // From kGlobalOff on (no second factor, or only the password-reset tile) there is no grace
    // period.
    if (configuration.access_level >= kGlobalOff) return;
    try {
        if (grace_period::needToStartGracePeriod(configuration.grace_period))
            grace_period::startGracePeriod(configuration.grace_period);
    } catch (...) {
        logging::error("There was a problem trying to initialize grace period.");
    }
}

void purgeStoredSeeds(const Configuration& configuration)
{
    if (configuration.store_seeds) return;
    try {
        DataStore store;
        OATHTable table(store, "");
        table.DeleteAll();
    } catch (...) {
        logging::error("There was a problem trying to delete existing oath settings.");
    }
}

}  // namespace

Environment::Environment()
    : configuration(getConfigurationFromPersistentStorage()),
      authenticator(createAuthenticator(configuration)),
      messageTable(&i18n::getMessageTable(configuration.lang_locale)),
      memoryPrefs(std::make_shared<MemoryPrefs>())
{
    (void)messageTableSourceRegistered;
    registerDomainInfoCache();
    startGracePeriodOnce(configuration);
    purgeStoredSeeds(configuration);
    domainJoinType = domain::GetDomainJoinType();
    logging::info("Initialized environment on domain type: ",
                  domain::GetDomainJoinTypeName(domainJoinType));
}

Environment::~Environment() = default;

Environment& getEnvironment()
{
    // A constructor that throws leaves the static unbuilt; the next call tries again.
    static Environment environment;
    return environment;
}

}  // namespace nc
