/*
 * Adapts DomainInfoTable to the translation's cache interface: the adapter keeps no state between
 * calls, and whatever the store or the table throws passes through it unchanged.
 */
#include "storage/domain_info_cache.h"

#include <memory>
#include <string>

#include "directory/domain/domain_join.h"
#include "storage/data_store.h"
#include "storage/domain_info_table.h"

namespace nc {
namespace {

class DataStoreDomainInfoCache final : public domain::DomainInfoCache {
public:
    std::string GetDnsName(const std::string& flatName) override
    {
        // Outlives the table built on it, which is a temporary gone at the end of the next
        // statement.
        DataStore store;
        return DomainInfoTable(store).GetDnsName(flatName);
    }
    std::string GetFlatName(const std::string& dnsName) override
    {
        DataStore store;
        return DomainInfoTable(store).GetFlatName(dnsName);
    }
    void SetDomainInfo(const std::string& flatName, const std::string& dnsName) override
    {
        DataStore store;
        DomainInfoTable(store).SetDomainInfo(flatName, dnsName);
    }
};

}  // namespace

void registerDomainInfoCache()
{
    domain::setDomainInfoCache(std::make_shared<DataStoreDomainInfoCache>());
}

}  // namespace nc
