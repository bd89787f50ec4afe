// The directory service name cracking of "ntdsapi" (DsBindW, DsCrackNamesA), over the accounts of
// the simulated machine's domains (platform/sim/domain_accounts.h).
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

enum DS_NAME_FORMAT {
    DS_UNKNOWN_NAME = 0,
    DS_FQDN_1779_NAME = 1,
    DS_NT4_ACCOUNT_NAME = 2,
    DS_DISPLAY_NAME = 3,
    DS_UNIQUE_ID_NAME = 6,
    DS_CANONICAL_NAME = 7,
    DS_USER_PRINCIPAL_NAME = 8,
    DS_CANONICAL_NAME_EX = 9,
    DS_SERVICE_PRINCIPAL_NAME = 10,
    DS_SID_OR_SID_HISTORY_NAME = 11,
    DS_DNS_DOMAIN_NAME = 12,
};

enum DS_NAME_FLAGS {
    DS_NAME_NO_FLAGS = 0x0,
    DS_NAME_FLAG_SYNTACTICAL_ONLY = 0x1,
    DS_NAME_FLAG_EVAL_AT_DC = 0x2,
    DS_NAME_FLAG_GCVERIFY = 0x4,
    DS_NAME_FLAG_TRUST_REFERRAL = 0x8,
};

enum DS_NAME_ERROR {
    DS_NAME_NO_ERROR = 0,
    DS_NAME_ERROR_RESOLVING = 1,
    DS_NAME_ERROR_NOT_FOUND = 2,
    DS_NAME_ERROR_NOT_UNIQUE = 3,
    DS_NAME_ERROR_NO_MAPPING = 4,
    DS_NAME_ERROR_DOMAIN_ONLY = 5,
    DS_NAME_ERROR_NO_SYNTACTICAL_MAPPING = 6,
    DS_NAME_ERROR_TRUST_REFERRAL = 7,
};

struct DS_NAME_RESULT_ITEMA {
    DWORD status;
    LPSTR pDomain;
    LPSTR pName;
};
using PDS_NAME_RESULT_ITEMA = DS_NAME_RESULT_ITEMA*;

struct DS_NAME_RESULTA {
    DWORD cItems;
    PDS_NAME_RESULT_ITEMA rItems;
};
using PDS_NAME_RESULTA = DS_NAME_RESULTA*;

static_assert(offsetof(DS_NAME_RESULT_ITEMA, pDomain) == 8);
static_assert(sizeof(DS_NAME_RESULT_ITEMA) == 24);
static_assert(offsetof(DS_NAME_RESULTA, rItems) == 8);
static_assert(sizeof(DS_NAME_RESULTA) == 16);

extern "C" {

// Binds to a controller of the computer's domain (`domainControllerName` and `dnsDomainName` null:
// the stand-in knows no other binding). A computer that is not joined to a domain gives
// ERROR_NO_SUCH_DOMAIN, an unreachable domain its error. Close the binding with DsUnBindW.
DWORD DsBindW(LPCWSTR domainControllerName, LPCWSTR dnsDomainName, HANDLE* binding);
DWORD DsUnBindW(HANDLE* binding);

// Cracks `count` names from `formatOffered` to `formatDesired` (DS_NT4_ACCOUNT_NAME,
// DS_USER_PRINCIPAL_NAME and DS_FQDN_1779_NAME are known) on a binding of DsBindW. Each name
// gives one item: DS_NAME_NO_ERROR with the name and the account's DNS domain, or
// DS_NAME_ERROR_NOT_FOUND. `*result` is released with DsFreeNameResultA. A binding that is not
// open gives ERROR_INVALID_HANDLE. Counted, recorded (with the flags and formats) and holdable
// (platform/sim/calls.h).
DWORD DsCrackNamesA(HANDLE binding, DS_NAME_FLAGS flags, DS_NAME_FORMAT formatOffered,
                    DS_NAME_FORMAT formatDesired, DWORD count, const LPCSTR* names,
                    PDS_NAME_RESULTA* result);
void DsFreeNameResultA(PDS_NAME_RESULTA result);
}
