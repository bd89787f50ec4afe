// LSA policy functions of the stand-in: the local machine's account domain.
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/ntsecapi.h"
#include "platform/sim/identity.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/security_state.h"
#include "platform/text.h"

namespace {

using qvsim::detail::ObjectKind;

// Each caller asks this before it looks at its arguments, so a status set in advance wins even
// over a bad handle or null pointer; an empty result means carry on.
std::optional<NTSTATUS> injectedStatus(const char* function)
{
    if (auto status = qvsim::takeFailure(function)) return static_cast<NTSTATUS>(*status);
    return std::nullopt;
}

// One block holding the record, the domain name and the SID, as LsaFreeMemory frees it.
NTSTATUS accountDomainInformation(PVOID* buffer)
{
    const std::u16string name = qvplatform::toWide(qvsim::computerName());
    const auto sid = qvsim::detail::parseSid(qvsim::computerSid());
    if (!sid) return STATUS_INVALID_PARAMETER;
    const std::size_t nameOffset = sizeof(POLICY_ACCOUNT_DOMAIN_INFO);
    const std::size_t nameBytes = name.size() * sizeof(char16_t);
    // Leaves room for the name's terminator, then rounds up to a multiple of 4, because a SID
    // holds 32-bit sub-authorities. With a 24-byte record and a 4-character name: 24 + 8 + 2 + 3 =
    // 37, rounded down to 36.
    const std::size_t sidOffset = (nameOffset + nameBytes + sizeof(char16_t) + 3) & ~std::size_t{3};
    // The zero fill supplies the name's terminator, which is not copied below. The block must come
    // from the malloc family, since LsaFreeMemory passes it to free.
    auto* block = static_cast<std::uint8_t*>(std::calloc(sidOffset + sid->size(), 1));
    if (block == nullptr) return STATUS_NO_MEMORY;
    std::memcpy(block + nameOffset, name.data(), nameBytes);
    std::memcpy(block + sidOffset, sid->data(), sid->size());
    POLICY_ACCOUNT_DOMAIN_INFO info{};
    // Lengths count bytes, and only MaximumLength includes the terminator: 4 characters give 8 and
    // 10.
    info.DomainName.Length = static_cast<USHORT>(nameBytes);
    info.DomainName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(char16_t));
    info.DomainName.Buffer = reinterpret_cast<PWSTR>(block + nameOffset);
    info.DomainSid = block + sidOffset;
    std::memcpy(block, &info, sizeof info);
    *buffer = block;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES objectAttributes,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle)
{
    if (auto status = injectedStatus("LsaOpenPolicy")) return *status;
    // Only the local machine can be opened: a null name or one of Length 0.
    if (objectAttributes == nullptr || policyHandle == nullptr ||
        (systemName != nullptr && systemName->Length != 0))
        return STATUS_INVALID_PARAMETER;
    *policyHandle = qvsim::detail::openKernelObject({ObjectKind::LsaPolicy, desiredAccess, {}});
    return STATUS_SUCCESS;
}

NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policyHandle,
                                   POLICY_INFORMATION_CLASS informationClass,
                                   PVOID* buffer)
{
    if (auto status = injectedStatus("LsaQueryInformationPolicy")) return *status;
    if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
    const auto policy = qvsim::detail::findKernelObject(policyHandle, ObjectKind::LsaPolicy);
    if (!policy) return STATUS_INVALID_HANDLE;
    if (informationClass != PolicyAccountDomainInformation) return STATUS_INVALID_PARAMETER;
    // Opening stores the requested access without judging it, so a handle lacking this right fails
    // only here, after the class check.
    if ((policy->access & POLICY_VIEW_LOCAL_INFORMATION) == 0) return STATUS_ACCESS_DENIED;
    return accountDomainInformation(buffer);
}

// Name and SID lie inside the freed block, so pointers to them die with it. Null is accepted and
// does nothing.
NTSTATUS LsaFreeMemory(PVOID buffer)
{
    std::free(buffer);
    return STATUS_SUCCESS;
}

NTSTATUS LsaClose(LSA_HANDLE objectHandle)
{
    if (auto status = injectedStatus("LsaClose")) return *status;
    return qvsim::detail::closeKernelObject(objectHandle, ObjectKind::LsaPolicy)
               ? STATUS_SUCCESS
               : STATUS_INVALID_HANDLE;
}

}  // extern "C"
