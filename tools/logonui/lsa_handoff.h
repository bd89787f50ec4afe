// What LogonUI does with a finished serialization outside the credential dialog: it hands the
// packed block to the LSA (the simulated one, platform/lsa_logon.h) over a connection of its own,
// and the status that comes back goes to the tile's ReportResult.
//
// A Kerberos change-password request (MessageType KerbChangePasswordMessage, 7) goes to
// LsaCallAuthenticationPackage, whose protocol status is the result (sub-status 0); every other
// block goes to LsaLogonUser (an unlock logon for CPUS_UNLOCK_WORKSTATION, else an interactive
// one). A workstation-unlock logon shares the message type 7: a request is told from it by its
// first string, which lies after the request's 80-byte head (an unlock logon's head has 64).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/credentialprovider.h"

namespace qvlogonui {

struct LsaOutcome {
    std::string function;  // "LsaLogonUser" or "LsaCallAuthenticationPackage"
    NTSTATUS status = 0;
    NTSTATUS subStatus = 0;
    // The account the block named, as the LSA read it (its record of the call); empty when the
    // LSA could not read one.
    std::string domain;
    std::string user;
};

// Whether the block is a change-password request; reads only bytes inside `size`.
bool isChangePasswordRequest(const BYTE* block, ULONG size);

// Connects to the LSA, hands the block over, frees what the LSA returns and disconnects. A
// connection that fails gives its status as the outcome.
LsaOutcome handToLsa(BYTE* block, ULONG size, ULONG package,
                     CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario);

// The id of the machine's Negotiate package (LsaLookupAuthenticationPackage over a connection of
// its own); none, with the failing status in `failure`, when the LSA does not give it.
std::optional<ULONG> lookUpNegotiatePackage(NTSTATUS& failure);

// "0xC000006D"
std::string ntStatusText(NTSTATUS status);

}  // namespace qvlogonui
