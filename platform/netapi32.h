// The network management library "netapi32": the computer's domain join state and the domain
// controller locator, which the module links (libqvplatform.so answers them from the simulated
// machine, platform/sim/domain.h), and the Azure AD join information, which the module loads at
// run time, with the function-pointer types a run-time loading wrapper holds.
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

// ---- Join state and buffers ---------------------------------------------------------------------

using NET_API_STATUS = DWORD;
constexpr NET_API_STATUS NERR_Success = 0;

enum NETSETUP_JOIN_STATUS {
    NetSetupUnknownStatus = 0,
    NetSetupUnjoined = 1,
    NetSetupWorkgroupName = 2,
    NetSetupDomainName = 3,
};
using PNETSETUP_JOIN_STATUS = NETSETUP_JOIN_STATUS*;
static_assert(sizeof(NETSETUP_JOIN_STATUS) == 4);

// ---- Local groups -------------------------------------------------------------------------------

constexpr NET_API_STATUS NERR_UserNotFound = 2221;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
constexpr DWORD LG_INCLUDE_INDIRECT = 0x0001;

struct LOCALGROUP_USERS_INFO_0 {
    LPWSTR lgrui0_name;
};
using PLOCALGROUP_USERS_INFO_0 = LOCALGROUP_USERS_INFO_0*;
static_assert(sizeof(LOCALGROUP_USERS_INFO_0) == 8);

// ---- Domain controller locator ------------------------------------------------------------------

// Request flags of DsGetDcNameA.
constexpr ULONG DS_DIRECTORY_SERVICE_REQUIRED = 0x00000010;
constexpr ULONG DS_BACKGROUND_ONLY = 0x00000100;
constexpr ULONG DS_RETURN_DNS_NAME = 0x40000000;
constexpr ULONG DS_RETURN_FLAT_NAME = 0x80000000;

// DomainControllerAddressType of an IP address.
constexpr ULONG DS_INET_ADDRESS = 1;

// Flags of the controller found.
constexpr ULONG DS_DS_FLAG = 0x00000010;
constexpr ULONG DS_WRITABLE_FLAG = 0x00000100;

struct DOMAIN_CONTROLLER_INFOA {
    LPSTR DomainControllerName;     // "\\" + host name
    LPSTR DomainControllerAddress;  // "\\" + address
    ULONG DomainControllerAddressType;
    GUID DomainGuid;
    LPSTR DomainName;     // in the form the request asked for
    LPSTR DnsForestName;  // DNS form
    ULONG Flags;
    LPSTR DcSiteName;
    LPSTR ClientSiteName;
};
using PDOMAIN_CONTROLLER_INFOA = DOMAIN_CONTROLLER_INFOA*;

static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DomainControllerAddress) == 8);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DomainControllerAddressType) == 16);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DomainGuid) == 20);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DomainName) == 40);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DnsForestName) == 48);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, Flags) == 56);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, DcSiteName) == 64);
static_assert(offsetof(DOMAIN_CONTROLLER_INFOA, ClientSiteName) == 72);
static_assert(sizeof(DOMAIN_CONTROLLER_INFOA) == 80);

// ---- Azure AD join information ------------------------------------------------------------------

struct CERT_CONTEXT;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

enum DSREG_JOIN_TYPE {
    DSREG_UNKNOWN_JOIN = 0,
    DSREG_DEVICE_JOIN = 1,
    DSREG_WORKPLACE_JOIN = 2,
};

struct DSREG_USER_INFO;
using PDSREG_USER_INFO = DSREG_USER_INFO*;

struct DSREG_JOIN_INFO {
    DSREG_JOIN_TYPE joinType;
    PCCERT_CONTEXT pJoinCertificate;
    LPWSTR pszDeviceId;
    LPWSTR pszIdpDomain;
    LPWSTR pszTenantId;
    LPWSTR pszJoinUserEmail;
    LPWSTR pszTenantDisplayName;
    LPWSTR pszMdmEnrollmentUrl;
    LPWSTR pszMdmTermsOfUseUrl;
    LPWSTR pszMdmComplianceUrl;
    LPWSTR pszUserSettingSyncUrl;
    PDSREG_USER_INFO pUserInfo;
};
using PDSREG_JOIN_INFO = DSREG_JOIN_INFO*;

static_assert(sizeof(DSREG_JOIN_TYPE) == 4);
static_assert(offsetof(DSREG_JOIN_INFO, pJoinCertificate) == 8);
static_assert(offsetof(DSREG_JOIN_INFO, pszDeviceId) == 16);
static_assert(offsetof(DSREG_JOIN_INFO, pszUserSettingSyncUrl) == 80);
static_assert(offsetof(DSREG_JOIN_INFO, pUserInfo) == 88);
static_assert(sizeof(DSREG_JOIN_INFO) == 96);

extern "C" {

// Linked: answered by libqvplatform.so.

// The join state of the computer `server` (null or empty: this computer; the stand-in knows no
// other and answers ERROR_NOT_SUPPORTED for one). `*nameBuffer` gets the workgroup name or the
// domain's flat name (an empty text when the computer is neither), to release with
// NetApiBufferFree. A failing call writes no output.
NET_API_STATUS NetGetJoinInformation(LPCWSTR server, LPWSTR* nameBuffer,
                                     PNETSETUP_JOIN_STATUS bufferType);

// Releases a buffer handed out by NetGetJoinInformation or DsGetDcNameA; null is accepted.
// Anything else gives ERROR_INVALID_PARAMETER.
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// A domain controller of `domainName` (null: the computer's own domain), for this computer
// (`computerName` null or empty; the stand-in knows no other and answers ERROR_NOT_SUPPORTED).
// The stand-in knows the computer's own domain and the domains it trusts
// (platform/sim/domain_accounts.h), by their flat or DNS names (compared without regard to ASCII
// letter case); any other name gives ERROR_NO_SUCH_DOMAIN, as does a computer that is not joined
// to a domain, and an unreachable domain gives its error. Calls are counted, recorded and can be
// held (platform/sim/calls.h). DS_RETURN_FLAT_NAME gives the names in flat form,
// otherwise in DNS form; both flags together give ERROR_INVALID_FLAGS. `*info` is one buffer to
// release with NetApiBufferFree. A failing call writes no output.
DWORD DsGetDcNameA(LPCSTR computerName, LPCSTR domainName, GUID* domainGuid, LPCSTR siteName,
                   ULONG flags, PDOMAIN_CONTROLLER_INFOA* info);

// The local groups the account `userName` belongs to directly (`serverName` null or empty: this
// computer; level 0; flags 0). The account is named "demo" for a local account, "CORP\jdoe" for
// a domain one. `*buffer` gets an array of LOCALGROUP_USERS_INFO_0 and their names in one buffer
// to release with NetApiBufferFree (MAX_PREFERRED_LENGTH: all of them), with both counts set. An
// account the machine does not know gives NERR_UserNotFound. Counted, recorded and holdable.
NET_API_STATUS NetUserGetLocalGroups(LPCWSTR serverName, LPCWSTR userName, DWORD level,
                                     DWORD flags, LPBYTE* buffer, DWORD preferredMaximumLength,
                                     LPDWORD entriesRead, LPDWORD totalEntries);

// Exported by the "netapi32" library only; load it at run time.

// S_OK with *joinInfo null: the computer (or the tenant `tenantId`, when given) is not joined.
// Otherwise *joinInfo receives a record to release with NetFreeAadJoinInformation. A failing call
// writes no output.
HRESULT NetGetAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo);
void NetFreeAadJoinInformation(PDSREG_JOIN_INFO joinInfo);

}

using NetGetAadJoinInformationFunction = decltype(&NetGetAadJoinInformation);
using NetFreeAadJoinInformationFunction = decltype(&NetFreeAadJoinInformation);
