// The machine's local IP address and the MAC address that goes with it.
#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <memory>

#include "platform/iphlpapi.h"
#include "runtime/error_codes.h"
#include "runtime/sysinfo.h"

namespace sysinfo {
namespace {

// Only the unicast list and the physical address are read below, so the lists skipped here would
// just enlarge the buffer that has to be allocated.
constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
// macText reads exactly this many bytes, so an adapter whose physical address has another length
// leaves the MAC text as it was.
constexpr std::size_t kMacLength = 6;

// One set is shared by the whole adapter walk. Each address slot keeps the first value it
// receives, while `mac` can be replaced once, when an adapter with an IPv4 address follows one
// that had only IPv6.
struct Candidates {
    std::string ipv4;
    std::string globalIpv6;
    std::string uniqueLocalIpv6;
    std::string mac;

    bool anyAddress() const
    {
        return !ipv4.empty() || !globalIpv6.empty() || !uniqueLocalIpv6.empty();
    }
};

// The text of an address; empty when inet_ntop cannot convert it.
template <std::size_t BufferSize>
std::string addressText(int family, const void* address)
{
    // The callers pass sizes above the longest text of their family, which is 16 characters for
    // IPv4 and 46 for IPv6 with the terminator.
    std::array<char, BufferSize> text{};
    if (inet_ntop(family, address, text.data(), text.size()) == nullptr) return {};
    return text.data();
}

// Takes the adapter's IPv4 address (the first usable one) and its IPv6 addresses into the
// candidates that are still empty.
void takeAddresses(const IP_ADAPTER_ADDRESSES& adapter, Candidates& found)
{
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter.FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
        const sockaddr* address = unicast->Address.lpSockaddr;
        if (address->sa_family == AF_INET) {
            // An earlier adapter already filled the slot; the walk goes on because IPv6 addresses
            // may still follow in this list.
            if (!found.ipv4.empty()) continue;
            const in_addr& ipv4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
            // `s_addr` is in network order, so bytes[0] is the first number of the dotted text on
            // any processor.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ipv4.s_addr);
            const bool unspecified = ipv4.s_addr == 0;  // 0.0.0.0
            const bool linkLocal = bytes[0] == 169 && bytes[1] == 254;  // 169.254.0.0/16
            if (unspecified || linkLocal) continue;
            std::string text = addressText<22>(AF_INET, &ipv4);
            if (text.empty()) continue;
            found.ipv4 = std::move(text);
            // The rest of the list can be left unread, since an IPv4 address wins over both IPv6
            // kinds in the final choice.
            return;
        }
        if (address->sa_family == AF_INET6) {
            const in6_addr& ipv6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
            const std::uint8_t* bytes = ipv6.s6_addr;
            // The mask keeps the top two bits of the second byte: 0xBF gives 0x80 and is skipped,
            // 0xC0 gives 0xC0 and is not.
            if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) continue;  // fe80::/10
            const bool uniqueLocal = bytes[0] == 0xFC || bytes[0] == 0xFD;  // fc00::/7
            std::string& candidate = uniqueLocal ? found.uniqueLocalIpv6 : found.globalIpv6;
            if (candidate.empty()) candidate = addressText<65>(AF_INET6, &ipv6);
        }
    }
}

std::string macText(const BYTE* bytes)
{
    // Six pairs of digits and five colons make 17 characters, plus the terminator.
    std::array<char, 18> text{};
    std::snprintf(text.data(), text.size(), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5]);
    return text.data();
}

}  // namespace

std::int32_t GetLocalNetworkAddress(std::string* address, std::string* macAddress)
{
    if (address == nullptr) return nc::err::QV_EINVAL;
    // Both texts are emptied before anything can fail, so an error return never leaves a caller's
    // old values behind.
    address->clear();
    if (macAddress != nullptr) macAddress->clear();

    ULONG size = 0;
    std::unique_ptr<BYTE[]> buffer;
    // With no buffer and size 0 this call only reports the size needed, and ERROR_BUFFER_OVERFLOW
    // is the expected answer. The structures and the addresses they point to all lie in the one
    // buffer, which must therefore outlive the walk.
    ULONG result = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr, nullptr, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer = std::make_unique<BYTE[]>(size);
        result = GetAdaptersAddresses(AF_UNSPEC, kAdapterFlags, nullptr,
                                      reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.get()), &size);
    }
    if (result != ERROR_SUCCESS) return nc::err::fromWin32Error(result);

    Candidates found;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->OperStatus != IfOperStatusUp)
            continue;
        takeAddresses(*adapter, found);
        // An IPv4 address brings its own adapter's MAC address; IPv6-only adapters after the
        // first that had one do not replace it.
        if (found.anyAddress() && (found.mac.empty() || !found.ipv4.empty()) &&
            adapter->PhysicalAddressLength == kMacLength)
            found.mac = macText(adapter->PhysicalAddress);
        if (!found.mac.empty() && !found.ipv4.empty()) break;
    }

    if (!found.ipv4.empty())
        *address = found.ipv4;
    else if (!found.globalIpv6.empty())
        *address = found.globalIpv6;
    else if (!found.uniqueLocalIpv6.empty())
        *address = found.uniqueLocalIpv6;
    else
        return nc::err::QV_ENOTFOUND;
    // The MAC may be empty here, and the call still succeeds.
    if (macAddress != nullptr) *macAddress = found.mac;
    return nc::err::SUCCESS;
}

}  // namespace sysinfo
