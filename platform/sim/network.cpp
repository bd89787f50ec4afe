// The simulated machine's network adapters: a list that tests set, or the Linux machine's own
// interfaces read with getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/iphlpapi.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/system_info.h"
#include "platform/sim/system_info_state.h"

namespace qvsim::detail {
namespace {

// Shared by the setters, the reset hook and networkAdapters, which reads it on each call to choose
// its source. A list that is set but empty still counts as set: it gives a machine without
// adapters, not the Linux interfaces.
struct NetworkState {
    std::mutex mutex;                                  // guards everything below
    std::optional<std::vector<AdapterRecord>> listed;  // none: the Linux machine's own
};

// The function-local static is built on first use, so it is ready whenever another static object's
// constructor or a reset hook needs it.
NetworkState& state()
{
    static NetworkState network;
    return network;
}

const ResetHook resetNetwork([] {
    NetworkState& network = state();
    std::lock_guard lock(network.mutex);
    network.listed.reset();
});

// The socket address of an address in text form.
sockaddr_storage parseAddress(const std::string& text)
{
    sockaddr_storage address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // inet_pton returns 1 only for text valid in the given family, so the two attempts decide the
    // family: "::1" fails here and passes as IPv6. Port and scope id stay zero.
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        throw std::invalid_argument("qvsim: \"" + text + "\" is no IPv4 or IPv6 address");
    }
    return address;
}

AdapterRecord toRecord(const NetworkAdapter& adapter, std::uint32_t index)
{
    if (adapter.physicalAddress.size() > MAX_ADAPTER_ADDRESS_LENGTH)
        throw std::invalid_argument("qvsim: a physical address has at most 8 bytes");
    AdapterRecord record{adapter.name, index, adapter.ifType, adapter.operStatus,
                         adapter.physicalAddress, {}};
    for (const std::string& text : adapter.addresses)
        record.addresses.push_back(parseAddress(text));
    return record;
}

// The interface of `entry`, added at the end of `adapters` when it is not there yet.
AdapterRecord& interfaceOf(std::vector<AdapterRecord>& adapters, const ifaddrs& entry)
{
    // getifaddrs gives one entry per address, so an interface with a link-layer, an IPv4 and an
    // IPv6 address turns up three times; matching by name merges them into one record.
    const auto it = std::find_if(adapters.begin(), adapters.end(),
                                 [&](const AdapterRecord& a) { return a.name == entry.ifa_name; });
    if (it != adapters.end()) return *it;
    AdapterRecord& added = adapters.emplace_back();
    added.name = entry.ifa_name;
    added.index = if_nametoindex(entry.ifa_name);
    const bool running = (entry.ifa_flags & IFF_UP) != 0 && (entry.ifa_flags & IFF_RUNNING) != 0;
    added.operStatus = running ? IfOperStatusUp : IfOperStatusDown;
    const bool loopback = (entry.ifa_flags & IFF_LOOPBACK) != 0;
    added.ifType = loopback ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_OTHER;
    return added;
}

void addEntry(AdapterRecord& adapter, const ifaddrs& entry)
{
    const sockaddr* address = entry.ifa_addr;
    // An interface without an address is still listed, because interfaceOf has already added its
    // record.
    if (address == nullptr) return;
    sockaddr_storage copy{};
    switch (address->sa_family) {
    case AF_INET:
        // Copies just the size of this family's structure, since the source need not be as large
        // as sockaddr_storage.
        std::memcpy(&copy, address, sizeof(sockaddr_in));
        adapter.addresses.push_back(copy);
        break;
    case AF_INET6:
        std::memcpy(&copy, address, sizeof(sockaddr_in6));
        adapter.addresses.push_back(copy);
        break;
    case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
        // The reported length can exceed the limit: a 20-byte hardware address is cut to its first
        // 8 bytes.
        const std::size_t length =
            std::min<std::size_t>(link->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
        adapter.physicalAddress.assign(link->sll_addr, link->sll_addr + length);
        if (link->sll_hatype == ARPHRD_ETHER && adapter.ifType != IF_TYPE_SOFTWARE_LOOPBACK)
            adapter.ifType = IF_TYPE_ETHERNET_CSMACD;
        break;
    }
    default:
        break;
    }
}

DWORD realAdapters(std::vector<AdapterRecord>& adapters)
{
    ifaddrs* list = nullptr;
    // On failure nothing was allocated, so there is no list to free.
    if (getifaddrs(&list) != 0)
        return errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INTERNAL_ERROR;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
        addEntry(interfaceOf(adapters, *entry), *entry);
    // The records hold copies of names and addresses, so nothing points into the list any more.
    freeifaddrs(list);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD networkAdapters(std::vector<AdapterRecord>& adapters)
{
    adapters.clear();
    {
        // The lock covers only the check and the copy; it is released before realAdapters queries
        // the system.
        NetworkState& network = state();
        std::lock_guard lock(network.mutex);
        if (network.listed) {
            adapters = *network.listed;
            return ERROR_SUCCESS;
        }
    }
    return realAdapters(adapters);
}

}  // namespace qvsim::detail

namespace qvsim {

void setNetworkAdapters(const std::vector<NetworkAdapter>& adapters)
{
    // Converted before the lock is taken: if toRecord throws on a bad address, the earlier setting
    // stays in force.
    std::vector<detail::AdapterRecord> records;
    for (const NetworkAdapter& adapter : adapters) {
        // Indexes follow list order from 1: the first adapter sees size 0 and gets 1.
        const auto index = static_cast<std::uint32_t>(records.size() + 1);
        records.push_back(detail::toRecord(adapter, index));
    }
    auto& network = detail::state();
    std::lock_guard lock(network.mutex);
    network.listed = std::move(records);
}

void useRealNetworkAdapters()
{
    auto& network = detail::state();
    std::lock_guard lock(network.mutex);
    network.listed.reset();
}

}  // namespace qvsim
