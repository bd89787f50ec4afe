// Internal state of the simulated machine's name and domain membership, shared by the stand-in
// functions of libqvplatform.so and by the "netapi32" system library, whose references to it
// resolve at load time against the loaded libqvplatform.so.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/netapi32.h"

namespace qvsim::detail {

// The NetBIOS computer name, upper case.
std::u16string computerName();

struct DomainJoinState {
    NETSETUP_JOIN_STATUS status = NetSetupWorkgroupName;
    std::string name;     // the workgroup name, or the domain's flat name
    std::string dnsName;  // the domain's DNS name; empty unless joined to a domain
};
DomainJoinState domainJoinState();

// Buffers released with NetApiBufferFree: zero-filled, counted until released. Release is false
// for a pointer that is not a live buffer (and then frees nothing).
void* allocateNetApiBuffer(std::size_t bytes);
bool releaseNetApiBuffer(void* buffer);

// The answers of the "netapi32" library's NetGetAadJoinInformation and NetFreeAadJoinInformation.
HRESULT getAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo);
void freeAadJoinInformation(PDSREG_JOIN_INFO joinInfo);

// A zero-filled block from `allocate` that holds a Record followed by a copy of each of `texts`
// with its terminating NUL; `copies[i]` gets the address of the copy of texts[i]. Null when the
// allocation fails.
template <typename Record, typename Char, std::size_t N>
Record* newRecordWithTexts(void* (*allocate)(std::size_t), const std::basic_string<Char> (&texts)[N],
                           Char* (&copies)[N])
{
    std::size_t bytes = sizeof(Record);
    for (const auto& text : texts) bytes += (text.size() + 1) * sizeof(Char);
    auto* record = static_cast<Record*>(allocate(bytes));
    if (record == nullptr) return nullptr;
    auto* next = reinterpret_cast<Char*>(record + 1);
    for (std::size_t i = 0; i < N; ++i) {
        copies[i] = next;
        std::memcpy(next, texts[i].c_str(), (texts[i].size() + 1) * sizeof(Char));
        next += texts[i].size() + 1;
    }
    return record;
}

}  // namespace qvsim::detail
