// GetAdaptersAddresses over the simulated machine's adapters (platform/sim/network.cpp).
#include "platform/iphlpapi.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info_state.h"
#include "platform/text.h"

namespace {

using qvsim::detail::AdapterRecord;

// Where each piece of one adapter goes in the caller's buffer, as offsets from its start.
struct AdapterPlacement {
    // Points into the vector given to layOut, as `addresses` does, so that vector must stay alive
    // and unchanged until fill is done.
    const AdapterRecord* adapter = nullptr;
    std::vector<const sockaddr_storage*> addresses;  // those of the family asked for
    std::u16string wideName;
    std::u16string friendlyName;
    std::size_t record = 0;
    // Runs parallel to `addresses`, as does `socketAddresses`: entry i of all three describes the
    // same address.
    std::vector<std::size_t> unicasts;
    std::vector<std::size_t> socketAddresses;
    std::size_t description = 0;
    std::size_t friendly = 0;
    std::size_t dnsSuffix = 0;
    std::size_t name = 0;
};

// Hands out aligned ranges of a buffer that is laid out first and filled afterwards.
class Layout {
public:
    std::size_t take(std::size_t bytes, std::size_t alignment)
    {
        // Rounds up to the next multiple of the alignment: with 45 bytes used and an alignment of
        // 8, (45 + 7) / 8 * 8 = 48. The offsets are aligned relative to the buffer's start, so the
        // buffer itself must be suitably aligned too.
        used_ = (used_ + alignment - 1) / alignment * alignment;
        const std::size_t at = used_;
        used_ += bytes;
        return at;
    }
    std::size_t size() const { return used_; }

private:
    std::size_t used_ = 0;
};

socklen_t lengthOf(const sockaddr_storage& address)
{
    // Every family other than AF_INET is measured as IPv6, so addresses are expected to be one of
    // the two: 16 bytes or 28.
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool familyWanted(ULONG family, const sockaddr_storage& address)
{
    return family == AF_UNSPEC || family == address.ss_family;
}

// Records first, then the unicast records and their socket addresses, then the texts.
std::vector<AdapterPlacement> layOut(const std::vector<AdapterRecord>& adapters, ULONG family,
                                     ULONG flags, Layout& layout)
{
    std::vector<AdapterPlacement> placements(adapters.size());
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        AdapterPlacement& p = placements[i];
        p.adapter = &adapters[i];
        p.wideName = qvplatform::toWide(adapters[i].name);
        // When skipped, the text stays empty but still gets room for its terminator, so
        // FriendlyName points to an empty text and is not null.
        if ((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) == 0) p.friendlyName = p.wideName;
        if ((flags & GAA_FLAG_SKIP_UNICAST) == 0)
            for (const sockaddr_storage& address : adapters[i].addresses)
                if (familyWanted(family, address)) p.addresses.push_back(&address);
        p.record = layout.take(sizeof(IP_ADAPTER_ADDRESSES), alignof(IP_ADAPTER_ADDRESSES));
    }
    for (AdapterPlacement& p : placements) {
        for (const sockaddr_storage* address : p.addresses) {
            p.unicasts.push_back(layout.take(sizeof(IP_ADAPTER_UNICAST_ADDRESS),
                                             alignof(IP_ADAPTER_UNICAST_ADDRESS)));
            p.socketAddresses.push_back(layout.take(lengthOf(*address), alignof(sockaddr_in6)));
        }
    }
    for (AdapterPlacement& p : placements) {
        // Example: one adapter "eth0" with one IPv4 address. The record takes 0 to 448, the
        // unicast record ends at 512 and its socket address at 528. Description and friendly name
        // take 10 bytes each, the empty suffix 2 and the narrow name 5, so 555 bytes are needed.
        p.description = layout.take((p.wideName.size() + 1) * sizeof(WCHAR), alignof(WCHAR));
        p.friendly = layout.take((p.friendlyName.size() + 1) * sizeof(WCHAR), alignof(WCHAR));
        p.dnsSuffix = layout.take(sizeof(WCHAR), alignof(WCHAR));
        p.name = layout.take(p.adapter->name.size() + 1, 1);
    }
    return placements;
}

WCHAR* copyText(BYTE* base, std::size_t offset, const std::u16string& text)
{
    auto* copy = reinterpret_cast<WCHAR*>(base + offset);
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return copy;
}

// Writes to the offsets chosen by layOut without any bounds check, so the caller must first make
// sure that the buffer holds the whole layout.
void fill(BYTE* base, const std::vector<AdapterPlacement>& placements)
{
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const AdapterPlacement& p : placements) {
        const AdapterRecord& adapter = *p.adapter;
        // The braces zero the record, which is what leaves the last Next, the unused lists and
        // every field not set below null or zero.
        auto* record = new (base + p.record) IP_ADAPTER_ADDRESSES{};
        if (previous != nullptr) previous->Next = record;
        previous = record;

        record->Length = sizeof(IP_ADAPTER_ADDRESSES);
        record->IfIndex = adapter.index;
        record->Ipv6IfIndex = adapter.index;
        record->IfType = adapter.ifType;
        record->OperStatus = static_cast<IF_OPER_STATUS>(adapter.operStatus);
        record->PhysicalAddressLength = static_cast<ULONG>(adapter.physicalAddress.size());
        std::copy(adapter.physicalAddress.begin(), adapter.physicalAddress.end(),
                  record->PhysicalAddress);
        record->Description = copyText(base, p.description, p.wideName);
        record->FriendlyName = copyText(base, p.friendly, p.friendlyName);
        // Copies just the terminator, matching the single WCHAR reserved for it.
        record->DnsSuffix = copyText(base, p.dnsSuffix, u"");
        record->AdapterName = reinterpret_cast<PCHAR>(base + p.name);
        std::memcpy(record->AdapterName, adapter.name.c_str(), adapter.name.size() + 1);

        // `link` is the place where the next record's address belongs: first the adapter's list
        // head, then the Next of the latest record. Without addresses the head stays null.
        IP_ADAPTER_UNICAST_ADDRESS** link = &record->FirstUnicastAddress;
        for (std::size_t i = 0; i < p.addresses.size(); ++i) {
            auto* unicast = new (base + p.unicasts[i]) IP_ADAPTER_UNICAST_ADDRESS{};
            const socklen_t length = lengthOf(*p.addresses[i]);
            std::memcpy(base + p.socketAddresses[i], p.addresses[i], length);
            unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            unicast->Address.lpSockaddr = reinterpret_cast<LPSOCKADDR>(base + p.socketAddresses[i]);
            unicast->Address.iSockaddrLength = static_cast<INT>(length);
            unicast->DadState = IpDadStatePreferred;
            unicast->ValidLifetime = 0xFFFFFFFFu;
            unicast->PreferredLifetime = 0xFFFFFFFFu;
            *link = unicast;
            link = &unicast->Next;
        }
    }
}

}  // namespace

extern "C" ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved,
                                      PIP_ADAPTER_ADDRESSES adapterAddresses, PULONG size)
{
    // The error code is the return value itself; this function does not report through
    // SetLastError.
    if (auto error = qvsim::takeFailure("GetAdaptersAddresses")) return *error;
    if (size == nullptr || reserved != nullptr ||
        (family != AF_UNSPEC && family != AF_INET && family != AF_INET6))
        return ERROR_INVALID_PARAMETER;

    std::vector<AdapterRecord> adapters;
    if (const DWORD error = qvsim::detail::networkAdapters(adapters); error != ERROR_SUCCESS)
        return error;
    if (adapters.empty()) return ERROR_NO_DATA;

    Layout layout;
    // The layout is worked out anew on each call, so a size learned earlier is too small if the
    // machine has gained adapters or addresses since. Callers should be ready to retry.
    const std::vector<AdapterPlacement> placements = layOut(adapters, family, flags, layout);
    const auto needed = static_cast<ULONG>(layout.size());
    // `*size` is changed only on this path; after success it still holds the size the caller
    // passed in.
    if (adapterAddresses == nullptr || *size < needed) {
        *size = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    fill(reinterpret_cast<BYTE*>(adapterAddresses), placements);
    return ERROR_SUCCESS;
}
