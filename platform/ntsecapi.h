// The LSA policy functions of the stand-in for the Windows advanced-services library: opening the
// local machine's policy and reading its account domain (the machine's own name and SID).
// Statuses are NTSTATUS values; LsaNtStatusToWinError (platform/advapi32.h) converts them.
#pragma once

#include "platform/advapi32.h"
#include "platform/kerberos_logon.h"  // the Kerberos package's logon structures
#include "platform/lsa_logon.h"       // the LSA's logon functions and their statuses
#include "platform/ntdef.h"           // counted strings, LUID
#include "platform/windows_types.h"

using LSA_HANDLE = PVOID;
using PLSA_HANDLE = LSA_HANDLE*;

// The LSA's counted UTF-16 text is UNICODE_STRING.
using LSA_UNICODE_STRING = UNICODE_STRING;
using PLSA_UNICODE_STRING = LSA_UNICODE_STRING*;

struct LSA_OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PLSA_UNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using PLSA_OBJECT_ATTRIBUTES = LSA_OBJECT_ATTRIBUTES*;
static_assert(sizeof(LSA_OBJECT_ATTRIBUTES) == 48);

// Of type int, as the system's: a caller may pass any class, not only the one modelled here, and
// without a fixed type any value past the enumerators' bits would be out of the enum's range.
enum POLICY_INFORMATION_CLASS : int {
    PolicyAccountDomainInformation = 5,
};

struct POLICY_ACCOUNT_DOMAIN_INFO {
    LSA_UNICODE_STRING DomainName;
    PSID DomainSid;
};
using PPOLICY_ACCOUNT_DOMAIN_INFO = POLICY_ACCOUNT_DOMAIN_INFO*;
static_assert(sizeof(POLICY_ACCOUNT_DOMAIN_INFO) == 24);

constexpr ACCESS_MASK POLICY_VIEW_LOCAL_INFORMATION = 0x00000001;

constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);

extern "C" {

// Opens the local machine's policy: `systemName` null or empty, `objectAttributes` given (their
// contents are not read); anything else gives STATUS_INVALID_PARAMETER. The handle, which holds
// the rights asked for, is closed with LsaClose.
NTSTATUS LsaOpenPolicy(PLSA_UNICODE_STRING systemName, PLSA_OBJECT_ATTRIBUTES objectAttributes,
                       ACCESS_MASK desiredAccess, PLSA_HANDLE policyHandle);

// PolicyAccountDomainInformation (needs POLICY_VIEW_LOCAL_INFORMATION): a
// POLICY_ACCOUNT_DOMAIN_INFO naming the machine and its SID, in one block that the caller frees
// with LsaFreeMemory. Any other class gives STATUS_INVALID_PARAMETER, a handle without the right
// STATUS_ACCESS_DENIED, a handle that is not open STATUS_INVALID_HANDLE.
NTSTATUS LsaQueryInformationPolicy(LSA_HANDLE policyHandle,
                                   POLICY_INFORMATION_CLASS informationClass,
                                   PVOID* buffer);

NTSTATUS LsaFreeMemory(PVOID buffer);
NTSTATUS LsaClose(LSA_HANDLE objectHandle);
}
