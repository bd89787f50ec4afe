// nc::OATHTable: the cached OATH seeds, one row per capability id (compared byte for byte). The
// table object is bound to the capability id that GetOATHSettings, SetOATHSettings and
// UpdateHotpCounter work on; GetOATHSettingsForUser and DeleteAll do not read it, and callers bind
// an empty id for them. A row also goes when a capabilities row of its id is deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oath/oath_settings.h"
#include "storage/data_store_table.h"

namespace nc {

class OATHTable : public DataStoreTable {
public:
    OATHTable(const DataStore& store, std::string capabilityId);

    void createSchema() override;

    // The settings of the bound capability id; 1135 "oath settings not found" without a row.
    OATHSettings GetOATHSettings();
    // The seeds of every capability stored for the user (user name without regard to ASCII case),
    // in the order the database yields them; possibly none.
    std::vector<OATHSettings> GetOATHSettingsForUser(const std::string& username);
    // Stores the settings under the bound capability id (the record's own id is not used),
    // replacing a row of that id whole.
    void SetOATHSettings(const OATHSettings& settings);
    // Sets the counter of the bound capability id's "hotp" row; no such row changes nothing.
    void UpdateHotpCounter(std::int64_t counter);
    // Deletes every seed.
    void DeleteAll();

private:
    OATHSettings getOATHSettingsFromCursor(SqliteStatement& statement);

    std::string capabilityId_;
};

}  // namespace nc
