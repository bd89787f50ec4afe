// The local address and its MAC address, over adapter lists that tests set and over the Linux
// machine's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/iphlpapi.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "runtime/sysinfo.h"
#include "tests/runtime/sysinfo_fixture.h"

namespace {

using qvsim::NetworkAdapter;
using qvtest::SysinfoTest;

const std::vector<std::uint8_t> kMacA = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const std::vector<std::uint8_t> kMacB = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
const std::vector<std::uint8_t> kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};
// Eight bytes are not the length of a MAC address, so an adapter with this value can give an
// address but no MAC text.
const std::vector<std::uint8_t> kEightBytes = {1, 2, 3, 4, 5, 6, 7, 8};
// The texts are lower-case hex pairs joined by colons: the byte 0x1A in kMacA becomes "1a", and
// 0x00 keeps both digits.
constexpr const char* kTextA = "00:1a:2b:3c:4d:5e";
constexpr const char* kTextB = "a0:b1:c2:d3:e4:f5";
constexpr const char* kTextC = "02:00:00:00:00:0c";

// With an empty address list this is an adapter that can still lend its MAC to an address found
// earlier.
NetworkAdapter up(std::vector<std::uint8_t> mac, std::vector<std::string> addresses)
{
    return {"eth", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, std::move(mac), std::move(addresses)};
}

NetworkAdapter withStatus(std::uint32_t status, std::vector<std::string> addresses)
{
    // Inactive adapters and the loopback one both carry kMacB. In the row that expects kTextC,
    // taking the MAC from either of them would therefore show.
    return {"eth", IF_TYPE_ETHERNET_CSMACD, status, kMacB, std::move(addresses)};
}

NetworkAdapter loopback(std::vector<std::string> addresses)
{
    return {"lo", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, kMacB, std::move(addresses)};
}

TEST_F(SysinfoTest, TheLocalAddressPrefersIPv4AndTakesTheMacAddressThatGoesWithIt)
{
    const struct {
        const char* what;
        std::vector<NetworkAdapter> adapters;
        // 1135 means that adapters were listed but none gave a usable address. It is below 4096
        // and so differs from the codes that carry a system error.
        std::int32_t result;
        const char* address;
        // The MAC search starts at the adapter with the first usable address and takes the first
        // six-byte value from there on. A better IPv6 address found later does not replace that
        // MAC: fd00::1 on kMacA, then 2001:db8::2 on kMacB, gives the second address with kTextA.
        // An IPv4 address does bring its own adapter's MAC, as the first row shows.
        const char* mac;
    } cases[] = {
        {"global IPv6 only, then IPv4",
         {up(kMacA, {"2001:db8::1"}), up(kMacB, {"192.0.2.20"})}, 0, "192.0.2.20", kTextB},
        {"loopback and a down adapter",
         {loopback({"127.0.0.1", "::1"}), withStatus(IfOperStatusDown, {"192.0.2.20"})}, 1135, "",
         ""},
        {"adapters neither up nor down",
         {withStatus(IfOperStatusDormant, {"192.0.2.20"}),
          withStatus(IfOperStatusNotPresent, {"192.0.2.21"})},
         1135, "", ""},
        {"link-local and unspecified addresses only",
         {up(kMacA, {"169.254.10.20", "fe80::1", "febf::1", "0.0.0.0"})}, 1135, "", ""},
        {"usable IPv4 after the ones skipped",
         {up(kMacA, {"169.254.0.1", "0.0.0.0", "fe80::2", "192.0.2.9", "192.0.2.10"})}, 0,
         "192.0.2.9", kTextA},
        {"169.254/16 only: 169.255 is usable", {up(kMacA, {"169.255.0.1"})}, 0, "169.255.0.1",
         kTextA},
        {"the first adapter with IPv4 wins",
         {up(kMacA, {"192.0.2.1"}), up(kMacB, {"192.0.2.2"})}, 0, "192.0.2.1", kTextA},
        {"an 8-byte IPv4 adapter takes the MAC of the next up non-loopback 6-byte adapter",
         {up(kEightBytes, {"192.0.2.30"}), withStatus(IfOperStatusDown, {}), loopback({}),
          up(kMacC, {}), up(kMacA, {"192.0.2.31"})},
         0, "192.0.2.30", kTextC},
        {"an 8-byte IPv4 adapter and no other", {up(kEightBytes, {"192.0.2.30"})}, 0,
         "192.0.2.30", ""},
        {"IPv6 adapters keep the MAC of the first",
         {up(kMacA, {"fd00::1"}), up(kMacB, {"2001:db8::2"})}, 0, "2001:db8::2", kTextA},
        {"an adapter before any address brings no MAC",
         {up(kMacA, {}), up(kEightBytes, {"2001:db8::3"}), up(kMacB, {})}, 0, "2001:db8::3",
         kTextB},
        {"global IPv6 before unique-local IPv6",
         {up(kMacA, {"fc00::5", "2001:db8::7", "2001:db8::8"})}, 0, "2001:db8::7", kTextA},
        {"unique-local IPv6 only", {up(kMacA, {"fc00::5", "fd12::6"})}, 0, "fc00::5", kTextA},
        {"fec0::/10 is no link-local address", {up(kMacA, {"fec0::1"})}, 0, "fec0::1", kTextA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::setNetworkAdapters(c.adapters);
        // The old texts show that both outputs are overwritten, also in the rows that find nothing
        // and expect empty strings.
        std::string address = "old address";
        std::string mac = "old mac";
        EXPECT_EQ(sysinfo::GetLocalNetworkAddress(&address, &mac), c.result);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(mac, c.mac);
    }
}

TEST_F(SysinfoTest, TheMacAddressIsOptionalAndTheAddressIsNot)
{
    qvsim::setNetworkAdapters({up(kMacA, {"192.0.2.20"})});
    std::string address;
    EXPECT_EQ(sysinfo::GetLocalNetworkAddress(&address), 0);
    EXPECT_EQ(address, "192.0.2.20");

    std::string mac = "old mac";
    // Without a place for the address the call gives 1046 before it touches the MAC text, unlike a
    // failing lookup, which clears both outputs.
    EXPECT_EQ(sysinfo::GetLocalNetworkAddress(nullptr, &mac), 1046);
    EXPECT_EQ(mac, "old mac");
}

TEST_F(SysinfoTest, AFailingAdapterListGivesItsSystemError)
{
    const struct {
        const char* what;
        std::vector<NetworkAdapter> adapters;
        // The lookup calls GetAdaptersAddresses twice, first for the size and then for the data.
        // Skipping 0 calls fails the size query, and skipping 1 lets it pass and fails the second
        // call.
        int skip;  // calls that succeed before the failure; negative: no failure
        // The system error is added to 4096, so error 8 gives 4104. An empty list is a system
        // error too (232), not the 1135 of a list without a usable address.
        std::int32_t result;
    } cases[] = {
        {"size query", {up(kMacA, {"192.0.2.20"})}, 0, 4096 + 8},
        {"second call", {up(kMacA, {"192.0.2.20"})}, 1, 4096 + 8},
        {"no adapter at all", {}, -1, 4096 + 232},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::setNetworkAdapters(c.adapters);
        if (c.skip >= 0)
            qvsim::injectFailure("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY, 1, c.skip);
        std::string address = "old address";
        std::string mac = "old mac";
        EXPECT_EQ(sysinfo::GetLocalNetworkAddress(&address, &mac), c.result);
        EXPECT_EQ(address, "");
        EXPECT_EQ(mac, "");
    }
}

// The Linux machine's own interfaces: whatever they are, an address found is one of them, and
// the loopback interface never gives it.
TEST_F(SysinfoTest, TheLinuxMachinesOwnAddress)
{
    std::string address;
    std::string mac;
    const std::int32_t result = sysinfo::GetLocalNetworkAddress(&address, &mac);
    // A machine without a network rightly gives 1135, so both results are accepted.
    ASSERT_TRUE(result == 0 || result == 1135) << result;
    if (result == 1135) {
        EXPECT_EQ(address, "");
        return;
    }
    // Only scratch space for the parser; an in6_addr has 16 bytes and so holds an address of
    // either family.
    in6_addr parsed{};
    EXPECT_TRUE(inet_pton(AF_INET, address.c_str(), &parsed) == 1 ||
                inet_pton(AF_INET6, address.c_str(), &parsed) == 1)
        << address;
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // prefix test: a result of 0 would mean a 127.x address.
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    EXPECT_NE(address, "::1");
    // Six pairs of digits and five colons make 17 characters. The text may be empty, since an
    // address can be found without a six-byte hardware address to go with it.
    EXPECT_TRUE(mac.empty() || mac.size() == 17) << mac;
}

}  // namespace
