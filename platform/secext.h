// The security library's name translation (secur32 "TranslateName"), over the accounts of the
// simulated machine's domains (platform/sim/domain_accounts.h).
#pragma once

#include "platform/windows_types.h"

enum EXTENDED_NAME_FORMAT {
    NameUnknown = 0,
    NameFullyQualifiedDN = 1,
    NameSamCompatible = 2,
    NameDisplay = 3,
    NameUniqueId = 6,
    NameCanonical = 7,
    NameUserPrincipal = 8,
    NameCanonicalEx = 9,
    NameServicePrincipal = 10,
    NameDnsDomain = 12,
    NameGivenName = 13,
    NameSurname = 14,
};
static_assert(sizeof(EXTENDED_NAME_FORMAT) == 4);

extern "C" {

// Translates the name of a domain account from one format to another. The stand-in knows
// NameSamCompatible ("CORP\jdoe") and NameUserPrincipal (the account's UPN, or its implicit one,
// name@DNS domain) as the given format, and NameSamCompatible, NameUserPrincipal and
// NameFullyQualifiedDN as the wanted one; other formats fail with ERROR_INVALID_PARAMETER.
//
// `*size` is the buffer's size in characters, terminator included. A missing or short buffer
// fails with ERROR_INSUFFICIENT_BUFFER and sets `*size` to what is needed; success sets it to the
// characters written with the terminator. An unknown name (a local account, or one no domain
// knows) fails with ERROR_NONE_MAPPED, leaving `*size` as it was; an account of an unreachable
// domain fails with that domain's error (ERROR_NO_SUCH_DOMAIN). Calls are counted, recorded and
// can be held (platform/sim/calls.h). The "A" form takes and gives UTF-8.
BOOLEAN TranslateNameW(LPCWSTR name, EXTENDED_NAME_FORMAT nameFormat,
                       EXTENDED_NAME_FORMAT desiredNameFormat, LPWSTR translatedName, PULONG size);
BOOLEAN TranslateNameA(LPCSTR name, EXTENDED_NAME_FORMAT nameFormat,
                       EXTENDED_NAME_FORMAT desiredNameFormat, LPSTR translatedName, PULONG size);
}
