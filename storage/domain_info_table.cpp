/*
 * Keeps the name pairs in SQLite, where two UNIQUE columns do the matching and hold the pairs one
 * to one. Lookups in both directions share one helper that picks the statement by direction.
 * Storing looks for the same pair first and writes when it is missing. Results of the SQLite calls
 * go through the checking helpers, each with a message for the step that failed.
 */
#include "storage/domain_info_table.h"

namespace nc {
namespace {

// NOCASE belongs to the columns, so the comparisons in the statements below ignore ASCII case
// without saying so.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "flat_name TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));";

constexpr const char* kSelectDnsName = "SELECT dns_name FROM domain_info WHERE flat_name=?;";
constexpr const char* kSelectFlatName = "SELECT flat_name FROM domain_info WHERE dns_name=?;";
constexpr const char* kExists =
    "SELECT 1 FROM domain_info WHERE dns_name=? AND flat_name=? LIMIT 1;";
// REPLACE deletes each row that collides on either name. With (a.example, A) and (b.example, B)
// stored, adding (a.example, B) removes both and leaves the new pair alone.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO domain_info (dns_name, flat_name) VALUES(?, ?);";

constexpr const char* kFlatNameEmpty = "domain_flat parameter empty";
constexpr const char* kDnsNameEmpty = "domain_dns parameter empty";
constexpr const char* kBindFailure = "unable to bind domain name parameter on domain info table";

}  // namespace

DomainInfoTable::DomainInfoTable(const DataStore& store) : DataStoreTable(store) {}

void DomainInfoTable::createSchema()
{
    createObject(kCreateTable, "unable to create domain info table");
}

std::string DomainInfoTable::GetDnsName(const std::string& flatName)
{
    requireArgument(flatName, kFlatNameEmpty);
    return _getDomainName(true, flatName);
}

std::string DomainInfoTable::GetFlatName(const std::string& dnsName)
{
    requireArgument(dnsName, kDnsNameEmpty);
    return _getDomainName(false, dnsName);
}

std::string DomainInfoTable::_getDomainName(bool dnsFromFlat, const std::string& name)
{
    requireArgument(name, "domain name parameter empty");
    SqliteStatement statement = prepare(dnsFromFlat ? kSelectDnsName : kSelectFlatName);
    checkError(statement.bind(1, name), kBindFailure);
    requireRow(statement, "unable to execute statement on domain info table",
               "domain info by domain name not found");
    return textColumn(statement, 0, "unable to get domain name on domain info table");
}

void DomainInfoTable::SetDomainInfo(const std::string& flatName, const std::string& dnsName)
{
    requireArgument(flatName, kFlatNameEmpty);
    requireArgument(dnsName, kDnsNameEmpty);
    {
        SqliteStatement exists = prepare(kExists, "unable to prepare exists statement");
        checkError(exists.bind(1, dnsName), kBindFailure);
        checkError(exists.bind(2, flatName), kBindFailure);
        // A stored pair is left untouched, so it keeps its first letter case and a repeated store
        // costs no write.
        if (nextRow(exists, "unable to execute exists statement on domain info table")) return;
    }
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, dnsName), kBindFailure);
    checkError(statement.bind(2, flatName), kBindFailure);
    checkError(statement.execute(), "unable to execute statement on domain info table");
}

}  // namespace nc
