// nc::DomainInfoTable: pairs of a domain's DNS name and flat (NetBIOS) name, each name in at most
// one pair (without regard to ASCII case). The table object holds no key: its operations take the
// names as arguments.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class DomainInfoTable : public DataStoreTable {
public:
    explicit DomainInfoTable(const DataStore& store);

    void createSchema() override;

    // The name stored with the given one, found without regard to ASCII case and returned in the
    // case it was stored in. An empty name raises 1046 "domain_flat parameter empty" or
    // "domain_dns parameter empty"; a name without a pair 1135 "domain info by domain name not
    // found".
    std::string GetDnsName(const std::string& flatName);
    std::string GetFlatName(const std::string& dnsName);
    // Stores the pair unless it is stored already (in any letter case). Any pair that holds either
    // name goes, so each name ends in this pair only. Empty names raise 1046 as above.
    void SetDomainInfo(const std::string& flatName, const std::string& dnsName);

private:
    std::string _getDomainName(bool dnsFromFlat, const std::string& name);
};

}  // namespace nc
