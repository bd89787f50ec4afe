// The parts of the network management library "netapi32" that the module loads at run time: the
// Azure AD join information, with the function-pointer types a run-time loading wrapper holds.
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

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

// Exported by the "netapi32" library only; load it at run time.

// S_OK with *joinInfo null: the computer (or the tenant `tenantId`, when given) is not joined.
// Otherwise *joinInfo receives a record to release with NetFreeAadJoinInformation.
HRESULT NetGetAadJoinInformation(LPCWSTR tenantId, PDSREG_JOIN_INFO* joinInfo);
void NetFreeAadJoinInformation(PDSREG_JOIN_INFO joinInfo);

}

using NetGetAadJoinInformationFunction = decltype(&NetGetAadJoinInformation);
using NetFreeAadJoinInformationFunction = decltype(&NetFreeAadJoinInformation);
