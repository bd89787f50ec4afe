// nc::SmartCardsTable: per user principal name, the smart-card certificate containers the user has
// signed in with and when each was last used. Texts compare byte for byte. The table object is
// bound to the UPN; every operation refuses an empty one with 1046 "userupn attribute empty, needs
// to be setted" before any statement.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

// One certificate container on a card.
struct SmartCardRow {
    std::string reader;
    std::string card;
    std::string provider;
    std::string container;
    std::string instance_id;
    bool is_virtual = false;
};

class SmartCardsTable : public DataStoreTable {
public:
    SmartCardsTable(const DataStore& store, std::string userupn);

    void createSchema() override;

    // The card with the latest non-zero last use; 1135 "last used smartcard not found" when none
    // was ever used.
    SmartCardRow GetLastUsedSmartcard();
    // Records the card as never used, replacing a row of the same reader, card and container whole.
    void SetSmartcard(const SmartCardRow& row);
    // Sets the last use of the card (same reader, card, provider and container) to now; no such
    // row changes nothing.
    void UpdateLastTimeUsed(const SmartCardRow& row);

private:
    SmartCardRow getSmartcardEntryFromCursor(SqliteStatement& statement);

    std::string userupn_;
};

}  // namespace nc
