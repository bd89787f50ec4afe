// GetAdaptersAddresses over the adapters a test sets, and over the Linux machine's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"

namespace {

// An adapter as the caller of GetAdaptersAddresses reads it.
struct AdapterView {
    // The members are filled by position in expectedAdapter, so a change of their order must be
    // made there too.
    std::string name;
    std::u16string description;
    std::u16string friendlyName;
    ULONG ifIndex = 0;
    ULONG ifType = 0;
    int operStatus = 0;
    std::vector<BYTE> physicalAddress;
    std::vector<std::string> addresses;
    // Compares all members, the order of the addresses included. A member added here takes part in
    // the comparison without further code.
    bool operator==(const AdapterView&) const = default;
};

// GoogleTest uses this to print a failed comparison. It shows just name and type, so two adapters
// that print alike may still differ in another member.
void PrintTo(const AdapterView& a, std::ostream* os) { *os << a.name << " (" << a.ifType << ")"; }

std::string addressText(const SOCKET_ADDRESS& address)
{
    // INET6_ADDRSTRLEN has room for both families, and the zeroed array gives an empty text if the
    // conversion fails.
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* sa = address.lpSockaddr;
    if (sa->sa_family == AF_INET) {
        // The length must fit the family, as a caller may copy that many bytes from lpSockaddr.
        EXPECT_EQ(address.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in)));
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else {
        EXPECT_EQ(sa->sa_family, AF_INET6);
        EXPECT_EQ(address.iSockaddrLength, static_cast<INT>(sizeof(sockaddr_in6)));
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// Copies the linked list into values, so the result outlives the buffer that the adapters, their
// strings and their addresses lie in.
std::vector<AdapterView> viewOf(const IP_ADAPTER_ADDRESSES* adapter)
{
    std::vector<AdapterView> views;
    for (; adapter != nullptr; adapter = adapter->Next) {
        EXPECT_EQ(adapter->Length, sizeof(IP_ADAPTER_ADDRESSES));
        EXPECT_EQ(adapter->Ipv6IfIndex, adapter->IfIndex);
        // The suffix has to be an empty string and not a null pointer, because it is read here
        // without a check.
        EXPECT_EQ(std::u16string(adapter->DnsSuffix), u"");
        EXPECT_EQ(adapter->FirstAnycastAddress, nullptr);
        EXPECT_EQ(adapter->FirstMulticastAddress, nullptr);
        EXPECT_EQ(adapter->FirstDnsServerAddress, nullptr);
        AdapterView& view = views.emplace_back();
        view.name = adapter->AdapterName;
        view.description = adapter->Description;
        view.friendlyName = adapter->FriendlyName;
        view.ifIndex = adapter->IfIndex;
        view.ifType = adapter->IfType;
        view.operStatus = adapter->OperStatus;
        // Only the reported length is taken from the fixed array, so the loopback adapter, which
        // has no hardware address, gives an empty vector.
        view.physicalAddress.assign(adapter->PhysicalAddress,
                                    adapter->PhysicalAddress + adapter->PhysicalAddressLength);
        for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
             unicast != nullptr; unicast = unicast->Next) {
            EXPECT_EQ(unicast->Length, sizeof(IP_ADAPTER_UNICAST_ADDRESS));
            view.addresses.push_back(addressText(unicast->Address));
        }
    }
    return views;
}

// The two calls of a caller that asks for the size first; the buffer has exactly that size.
struct Answer {
    // The adapters are filled in only when this is ERROR_SUCCESS.
    ULONG result = 0;
    std::vector<AdapterView> adapters;
};

Answer getAdapters(ULONG family, ULONG flags)
{
    ULONG size = 0;
    Answer answer;
    answer.result = GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
    // Any other result is final at the size call, such as ERROR_NO_DATA on a machine without
    // adapters.
    if (answer.result != ERROR_BUFFER_OVERFLOW) return answer;
    EXPECT_GE(size, sizeof(IP_ADAPTER_ADDRESSES));

    // One byte short is still too small, and says the same size.
    auto buffer = std::make_unique<BYTE[]>(size);
    // A separate variable, so that size keeps the first answer, both for the comparison and for
    // the real call below.
    ULONG shortSize = size - 1;
    auto* adapters = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get());
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, adapters, &shortSize),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(shortSize, size);

    answer.result = GetAdaptersAddresses(family, flags, nullptr, adapters, &size);
    if (answer.result == ERROR_SUCCESS) answer.adapters = viewOf(adapters);
    return answer;
}

const std::vector<BYTE> kMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// Eight bytes is the longest hardware address accepted; one of nine is refused in a test below.
const std::vector<BYTE> kLongHardwareAddress = {1, 2, 3, 4, 5, 6, 7, 8};

class SimNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // The three adapters differ on purpose: eth0 mixes both address families, wlan0 is down
        // and has no address, and lo has no hardware address. Their order here gives them the
        // indexes 1, 2 and 3.
        qvsim::setNetworkAdapters({
            {"eth0", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac,
             {"192.0.2.10", "2001:db8::10", "10.1.2.3"}},
            {"wlan0", IF_TYPE_IEEE80211, IfOperStatusDown, kLongHardwareAddress, {}},
            {"lo", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {}, {"127.0.0.1", "::1"}},
        });
    }
    void TearDown() override { qvsim::reset(); }
};

AdapterView expectedAdapter(const std::string& name, ULONG index, ULONG type, int status,
                 std::vector<BYTE> physical, std::vector<std::string> addresses,
                 bool friendlyName = true)
{
    // Widens character by character, which is right for ASCII names such as those used here.
    const std::u16string wide(name.begin(), name.end());
    // The description equals the name in all cases, while the friendly name is empty when the
    // caller asked to skip it.
    return {name,  wide, friendlyName ? wide : u"", index, type, status, std::move(physical),
            std::move(addresses)};
}

TEST_F(SimNetworkTest, TheAdaptersSetComeBackInOrderWithTheirAddressesOfTheFamilyAsked)
{
    const struct {
        const char* what;
        ULONG family;
        ULONG flags;
        std::vector<std::string> eth0;
        std::vector<std::string> lo;
        bool friendlyName;
    } cases[] = {
        {"all", AF_UNSPEC, 0, {"192.0.2.10", "2001:db8::10", "10.1.2.3"}, {"127.0.0.1", "::1"},
         true},
        {"IPv4", AF_INET, 0, {"192.0.2.10", "10.1.2.3"}, {"127.0.0.1"}, true},
        {"IPv6", AF_INET6, 0, {"2001:db8::10"}, {"::1"}, true},
        {"no unicast", AF_UNSPEC, GAA_FLAG_SKIP_UNICAST, {}, {}, true},
        {"as the system information asks",
         AF_UNSPEC,
         GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
             GAA_FLAG_SKIP_FRIENDLY_NAME,
         {"192.0.2.10", "2001:db8::10", "10.1.2.3"},
         {"127.0.0.1", "::1"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = getAdapters(c.family, c.flags);
        ASSERT_EQ(answer.result, ERROR_SUCCESS);
        const bool named = c.friendlyName;
        const std::vector<AdapterView> expected = {
            expectedAdapter("eth0", 1, IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, c.eth0,
                            named),
            expectedAdapter("wlan0", 2, IF_TYPE_IEEE80211, IfOperStatusDown, kLongHardwareAddress,
                            {}, named),
            expectedAdapter("lo", 3, IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {}, c.lo, named),
        };
        EXPECT_EQ(answer.adapters, expected);
    }
}

TEST_F(SimNetworkTest, RefusedCallsAndAMachineWithoutAdapters)
{
    // Starts at zero and is checked after the failures below, to show that a refused call writes
    // no size.
    ULONG size = 0;
    int reserved = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, &reserved, nullptr, &size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetAdaptersAddresses(AF_UNIX, 0, nullptr, nullptr, &size), ERROR_INVALID_PARAMETER);

    // The error meets the next call and is then used up, since the call after it gives its own
    // answer.
    qvsim::injectFailure("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size),
              ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(size, 0u);

    // Setting an empty list is not the same as a reset: it makes a machine without adapters, while
    // a reset brings back the Linux machine's own.
    qvsim::setNetworkAdapters({});
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_NO_DATA);
}

TEST_F(SimNetworkTest, AdaptersThatCannotBeReportedAreRefusedAndChangeNothing)
{
    // In order: a hardware address of nine bytes, an IPv4 part above 255, an IPv6 address with a
    // zone, and an empty address.
    const std::vector<std::vector<qvsim::NetworkAdapter>> refused = {
        {{"eth1", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}}},
        {{"eth1", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, {"192.0.2.300"}}},
        {{"eth1", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, {"fe80::1%eth1"}}},
        {{"eth1", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, kMac, {""}}},
    };
    for (const auto& adapters : refused) {
        EXPECT_THROW(qvsim::setNetworkAdapters(adapters), std::invalid_argument);
        // The three adapters from SetUp must still be there, so the new list has to be checked in
        // full before it replaces the old one.
        const Answer answer = getAdapters(AF_UNSPEC, 0);
        ASSERT_EQ(answer.adapters.size(), 3u);
        EXPECT_EQ(answer.adapters[0].name, "eth0");
    }
}

// What any Linux machine has: the interfaces getifaddrs lists, the loopback one among them.
TEST(SimRealNetwork, TheLinuxMachinesOwnInterfacesWithTheirAddresses)
{
    // With no adapters set after the reset, the simulation reports the interfaces of the machine
    // the test runs on.
    qvsim::reset();
    const Answer answer = getAdapters(AF_UNSPEC, 0);
    ASSERT_EQ(answer.result, ERROR_SUCCESS);
    const auto byName = [&](const std::string& name) {
        return std::find_if(answer.adapters.begin(), answer.adapters.end(),
                            [&](const AdapterView& a) { return a.name == name; });
    };

    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool loopbackSeen = false;
    // getifaddrs gives one entry per address, so an interface can come up several times and each
    // turn checks another of its addresses.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        SCOPED_TRACE(entry->ifa_name);
        const auto adapter = byName(entry->ifa_name);
        ASSERT_NE(adapter, answer.adapters.end());
        EXPECT_NE(adapter->ifIndex, 0u);
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) {
            EXPECT_EQ(adapter->ifType, IF_TYPE_SOFTWARE_LOOPBACK);
            loopbackSeen = true;
        }
        const sockaddr* address = entry->ifa_addr;
        // Entries without an address or of another family, such as the link-layer ones, are
        // checked for their adapter and type alone.
        if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
            continue;
        // An ifaddrs entry carries no length, so it is derived from the family, as addressText
        // checks it. The cast is needed for the non-const pointer in SOCKET_ADDRESS; the address
        // is just read.
        SOCKET_ADDRESS socketAddress{const_cast<sockaddr*>(address),
                                     address->sa_family == AF_INET ? INT{sizeof(sockaddr_in)}
                                                                   : INT{sizeof(sockaddr_in6)}};
        // Both sides are turned into text by addressText, which leaves out the zone of a
        // link-local IPv6 address, so the two compare equal.
        EXPECT_NE(std::find(adapter->addresses.begin(), adapter->addresses.end(),
                            addressText(socketAddress)),
                  adapter->addresses.end());
    }
    // Freed after the loop, because the names and addresses used there lie inside the list.
    freeifaddrs(list);
    EXPECT_TRUE(loopbackSeen);
}

}  // namespace
