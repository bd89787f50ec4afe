// nc::CapabilitiesTable: the second-factor methods (capabilities) the identity server last listed
// for one user, with the use counter, the time of the last successful use and its domain. The
// table object is bound to the user name; user names compare without regard to ASCII case,
// capability ids and types byte for byte. Deleting a row deletes the cached OATH seed of its
// capability id (table oath) through the trigger tr_capabilities_delete, whoever else still lists
// that id.
#pragma once

#include <string>
#include <vector>

#include "storage/data_store_table.h"
#include "user_records/capability/capability.h"

namespace nc {

class CapabilitiesTable : public DataStoreTable {
public:
    CapabilitiesTable(const DataStore& store, std::string username);

    void createSchema() override;

    // The user's capabilities of every type (`type` empty) or of exactly that type, in the order
    // the database yields them. An "oath" row without a token type reads as "totp".
    std::vector<Capability> GetCapabilitiesList(const std::string& type);
    // The capability with the latest non-zero last use; 1135 when none was ever used.
    Capability GetLastUsedCapability();
    // Inserts the capability with counter, uses and last use 0; a pair of id and type the user
    // already has fails with 1243.
    void SetCapability(const Capability& capability);
    // Deletes the user's row of the capability's id and type; a missing row is no error.
    void RemoveCapability(const Capability& capability);
    // Records one successful use now, from `domain` (stored as given).
    void SetCapabilityUsed(const Capability& capability, const std::string& domain);
    // Makes the user's rows match the list in one transaction: stored capabilities the list does
    // not hold (same id and type) are removed, list elements not stored are inserted, the others
    // keep their row untouched (display name, token type and use figures included). Any failure
    // leaves the rows as they were.
    void SetCapabilitiesList(const std::vector<Capability>& capabilities);

private:
    Capability getCapabilityFromCursor(SqliteStatement& statement);

    std::string username_;
};

}  // namespace nc
