// Test controls of the simulated LSA behind platform/lsa_logon.h: the Negotiate package's id,
// the connections open, the rule new passwords must meet, and the record of logons and package
// calls. The LSA checks logons against the machine's local accounts (platform/sim/accounts.h),
// its domain and Azure AD accounts (platform/sim/domain_accounts.h) and the cards in its
// smart-card readers (platform/sim/smartcard.h: the simulated readers, whose cards count their PIN
// tries, or pcscd's with the pcsc-lite back end).
//
// An unlock logon (message types 7 and 15) unlocks the machine's locked session
// (platform/sim/sessions.h): once its credential checked out, an account other than the session's
// user is refused with STATUS_ACCESS_DENIED, as Windows lets only the session's owner unlock it. A
// session that names no user has no owner to refuse for.
//
// Which account a logon names: a domain "", "." or the computer's name (in any case) with a plain
// user name is a local account; the flat or DNS name of a domain the machine knows is an account
// of that domain, found by its name or, for a user name with "@", by its UPN; "AzureAD" an Azure
// AD account by its UPN (or short name); an empty domain with a user name with "@" the domain or
// Azure AD account of that UPN.
//
// Failures can be injected (qvsim::injectFailure, the error being the NTSTATUS to answer) into
// LsaConnectUntrusted, LsaLookupAuthenticationPackage, LsaDeregisterLogonProcess, LsaLogonUser,
// LsaCallAuthenticationPackage and LsaFreeReturnBuffer. Every function is thread-safe;
// qvsim::reset() brings the initial state back (id kNegotiatePackageId, no rule, empty record;
// connections and buffers still held stay counted until their holders give them back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

constexpr std::uint32_t kNegotiatePackageId = 9;

// The id LsaLookupAuthenticationPackage gives "Negotiate", which LsaLogonUser and
// LsaCallAuthenticationPackage then expect.
void setNegotiatePackageId(std::uint32_t id);
std::uint32_t negotiatePackageId();

// The package name of the last LsaLookupAuthenticationPackage call, as its LSA_STRING gave it:
// the text of its Length bytes and both lengths.
struct LsaStringRecord {
    std::string text;
    std::uint16_t length = 0;
    std::uint16_t maximumLength = 0;
    bool operator==(const LsaStringRecord&) const = default;
};
std::optional<LsaStringRecord> lastLookedUpPackage();

// Connections of LsaConnectUntrusted not yet closed with LsaDeregisterLogonProcess.
std::size_t openLsaHandles();
// Buffers the LSA handed out and LsaFreeReturnBuffer has not freed yet.
std::size_t liveLsaReturnBuffers();

// New passwords of a change-password request shorter than this many UTF-16 units are refused
// with STATUS_PASSWORD_RESTRICTION; 0 (the default) accepts every new password.
void setMinimumPasswordLength(std::size_t units);

// One call of LsaLogonUser or LsaCallAuthenticationPackage, never with a password or PIN. The
// domain and user are those the buffer named (a certificate logon names no domain; its user is the
// UPN of the certificate it used, when one was found); a buffer that could not be read leaves them
// empty. A certificate logon whose CSP information could be read records the reader and key
// container it names.
struct LsaCall {
    std::string function;  // "LsaLogonUser" or "LsaCallAuthenticationPackage"
    std::uint32_t package = 0;
    std::uint32_t messageType = 0;  // 0 when the buffer had none
    std::string domain;
    std::string user;
    std::uint32_t status = 0;     // LsaLogonUser's status, or the protocol status of the call
    std::uint32_t subStatus = 0;
    std::string reader{};     // UTF-8
    std::string container{};  // UTF-8
    bool operator==(const LsaCall&) const = default;
};
std::vector<LsaCall> lsaCalls();
void clearLsaCalls();

}  // namespace qvsim
