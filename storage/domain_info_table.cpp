#include "storage/domain_info_table.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "flat_name TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));";

}  // namespace

DomainInfoTable::DomainInfoTable(const DataStore& store) : DataStoreTable(store) {}

void DomainInfoTable::createSchema()
{
    createObject(kCreateTable, "unable to create domain info table");
}

}  // namespace nc
