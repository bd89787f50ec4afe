// nc::OATHTable: the cached OATH seeds, one row per capability id (compared byte for byte). The
// table object is bound to the capability id that GetOATHSettings, SetOATHSettings and
// UpdateHotpCounter work on; GetOATHSettingsForUser and DeleteAll do not read it, and callers bind
// an empty id for them. A row also goes when a capabilities row of its id is deleted.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class OATHTable : public DataStoreTable {
public:
    OATHTable(const DataStore& store, std::string capabilityId);

    void createSchema() override;

private:
    std::string capabilityId_;
};

}  // namespace nc
