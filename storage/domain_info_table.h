// nc::DomainInfoTable: pairs of a domain's DNS name and flat (NetBIOS) name, each name in at most
// one pair (without regard to ASCII case). The table object holds no key.
#pragma once

#include "storage/data_store_table.h"

namespace nc {

class DomainInfoTable : public DataStoreTable {
public:
    explicit DomainInfoTable(const DataStore& store);

    void createSchema() override;
};

}  // namespace nc
