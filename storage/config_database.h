// nc::ConfigurationDB: the configuration database ".qvconf" in the program-data folder. The
// installer creates and fills it (the configuration document under "configuration", the log level
// under "loggingLevel", both machine-wide); the module opens it only when it exists and never
// creates or repairs it.
#pragma once

#include "storage/configuration.h"
#include "storage/key_value_db.h"

namespace nc {

class ConfigurationDB : public KeyValueDB {
public:
    // Opens an existing file only; every use in the module passes it.
    static constexpr int OPEN_EXISTING = 1;

    // The keys of the two machine-wide rows.
    static constexpr const char* CONFIGURATION_KEY = "configuration";
    static constexpr const char* LOGGING_LEVEL_KEY = "loggingLevel";

    // `openMode` OPEN_EXISTING opens the file only when it exists (a missing file raises
    // ConfigurationDBException 1238 and leaves none behind); any other mode creates the file,
    // with its schema, when it is missing (the installer's way). The key comes from
    // nc::getMasterKey, whose exception passes before any file is touched.
    explicit ConfigurationDB(int openMode);

    // The typed reads of the base stay callable beside the record read below.
    using KeyValueDB::get;

    // The configuration record: the document stored under "configuration", read by
    // jsonDeserializeConfiguration. A missing document raises KeyValueDBException 1135; the
    // reader's exceptions pass unchanged.
    Configuration get();

    // The stored log level ("loggingLevel"), as stored: no range test.
    int get_logging_level();
    void set_logging_level(int level);

    // Raises ConfigurationDBException.
    void checkError(int code, const std::string& message) override;
};

// Each builds a ConfigurationDB with OPEN_EXISTING for the one operation.
Configuration getConfigurationFromPersistentStorage();
int getLoggingLevel();
void setLoggingLevel(int level);

}  // namespace nc
