// nc::SmartCardsTable: per user principal name, the smart-card certificate containers the user has
// signed in with and when each was last used. Texts compare byte for byte. The table object is
// bound to the UPN.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class SmartCardsTable : public DataStoreTable {
public:
    SmartCardsTable(const DataStore& store, std::string userupn);

    void createSchema() override;

private:
    std::string userupn_;
};

}  // namespace nc
