// The name translations of the security library (TranslateNameW, TranslateNameA) and of the
// directory service (DsBindW, DsCrackNamesA), over the accounts of the simulated machine's
// domains (platform/sim/domain_accounts.cpp).
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ntdsapi.h"
#include "platform/secext.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/text.h"

namespace {

using qvsim::detail::FoundAccount;

// The account a name in `format` designates; nothing when no domain knows it.
std::optional<FoundAccount> accountNamed(const std::string& name, int format)
{
    // An EXTENDED_NAME_FORMAT argument converts to int and lands here; a DS_NAME_FORMAT argument
    // picks the overload further down.
    if (format == NameSamCompatible) return qvsim::detail::findDomainAccountBySam(name);
    if (format == NameUserPrincipal) return qvsim::detail::findDomainAccountByUpn(name);
    return std::nullopt;
}

// The account's name in `format`: NameSamCompatible, NameUserPrincipal or NameFullyQualifiedDN.
std::string nameIn(const FoundAccount& account, int format)
{
    // Domain CORP and account alice give CORP\alice.
    if (format == NameSamCompatible) return account.domain + "\\" + account.name;
    if (format == NameUserPrincipal) return account.upn;
    return account.dn;
}

// The two sides differ: a distinguished name can be the result but not the input, because
// accountNamed has no lookup by it. A format added here needs a branch in accountNamed or nameIn
// as well, since nameIn answers a format it does not test for with the dn.
bool knownFormats(EXTENDED_NAME_FORMAT from, EXTENDED_NAME_FORMAT to)
{
    return (from == NameSamCompatible || from == NameUserPrincipal) &&
           (to == NameSamCompatible || to == NameUserPrincipal || to == NameFullyQualifiedDN);
}

// TranslateNameW and TranslateNameA: the translation, or FALSE with the last error set.
template <typename Char>
BOOLEAN translate(const char* function, const std::string& name, EXTENDED_NAME_FORMAT from,
                  EXTENDED_NAME_FORMAT to, Char* buffer, PULONG size)
{
    // The call is described before anything can fail, so refused calls and injected failures are
    // recorded with their name and formats too.
    qvsim::NameCall asked{function, {name}};
    asked.offered = from;
    asked.desired = to;
    const qvsim::detail::RecordedCall call(std::move(asked));
    if (qvsim::detail::failedByTest(function)) return FALSE;
    if (size == nullptr || !knownFormats(from, to)) return qvsim::detail::fail(ERROR_INVALID_PARAMETER);

    const auto account = accountNamed(name, from);
    if (!account) return qvsim::detail::fail(ERROR_NONE_MAPPED);
    // The account was found but its domain carries an error, which becomes the last error in place
    // of a translation.
    if (account->domainError != 0) return qvsim::detail::fail(account->domainError);
    const std::string answer = nameIn(*account, to);
    // An account without the wanted user principal or distinguished name leaves the answer empty,
    // which is reported like an unknown name.
    if (answer.empty()) return qvsim::detail::fail(ERROR_NONE_MAPPED);

    std::basic_string<Char> text;
    if constexpr (sizeof(Char) == 1)
        text = answer;
    else
        text = qvplatform::toWide(answer);
    // Sizes count characters, not bytes, and include the terminator: CORP\alice needs 11 in both
    // variants.
    const auto needed = static_cast<ULONG>(text.size() + 1);
    // A null buffer asks for the size, whatever *size holds. With CORP\alice and *size 10 the call
    // also stops here: it writes 11 to *size and leaves the buffer untouched, so the caller can
    // allocate and call again.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return qvsim::detail::fail(ERROR_INSUFFICIENT_BUFFER);
    }
    // c_str() ends in a terminator, so this copy brings it along: 11 bytes for char, 22 for
    // UTF-16.
    std::memcpy(buffer, text.c_str(), needed * sizeof(Char));
    *size = needed;
    return TRUE;
}

std::optional<FoundAccount> accountNamed(const std::string& name, DS_NAME_FORMAT format)
{
    switch (format) {
    case DS_NT4_ACCOUNT_NAME: return qvsim::detail::findDomainAccountBySam(name);
    case DS_USER_PRINCIPAL_NAME: return qvsim::detail::findDomainAccountByUpn(name);
    // In DsCrackNamesA an offered format without a lookup marks each name as not found instead of
    // failing the call.
    default: return std::nullopt;
    }
}

std::string nameIn(const FoundAccount& account, DS_NAME_FORMAT format)
{
    switch (format) {
    case DS_NT4_ACCOUNT_NAME: return account.domain + "\\" + account.name;
    case DS_USER_PRINCIPAL_NAME: return account.upn;
    case DS_FQDN_1779_NAME: return account.dn;
    // DsCrackNamesA reads the empty text as "no such name", the same as for an account that lacks
    // the wanted name.
    default: return {};
    }
}

// The copy has to come from malloc because DsFreeNameResultA hands it to free.
char* copyOf(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

extern "C" {

BOOLEAN TranslateNameW(LPCWSTR name, EXTENDED_NAME_FORMAT nameFormat,
                       EXTENDED_NAME_FORMAT desiredNameFormat, LPWSTR translatedName, PULONG size)
{
    // A null name is passed on as an empty one, so it is recorded rather than refused as a
    // parameter. The type of translatedName selects the template's character type.
    return translate("TranslateNameW", name == nullptr ? "" : qvplatform::toUtf8(name), nameFormat,
                     desiredNameFormat, translatedName, size);
}

BOOLEAN TranslateNameA(LPCSTR name, EXTENDED_NAME_FORMAT nameFormat,
                       EXTENDED_NAME_FORMAT desiredNameFormat, LPSTR translatedName, PULONG size)
{
    return translate("TranslateNameA", name == nullptr ? "" : name, nameFormat, desiredNameFormat,
                     translatedName, size);
}

DWORD DsBindW(LPCWSTR domainControllerName, LPCWSTR dnsDomainName, HANDLE* binding)
{
    const qvsim::detail::RecordedCall call({"DsBindW", {}});
    if (auto error = qvsim::takeFailure("DsBindW")) return *error;
    if (binding == nullptr) return ERROR_INVALID_PARAMETER;
    // Both names must be null: the binding stands for the machine's own domain, which has to be
    // known and without an error before a handle is opened.
    if (domainControllerName != nullptr || dnsDomainName != nullptr) return ERROR_NOT_SUPPORTED;
    const auto own = qvsim::detail::findDomain(qvsim::detail::ownDomainFlatName());
    if (!own) return ERROR_NO_SUCH_DOMAIN;
    if (own->error != 0) return own->error;
    *binding = qvsim::detail::openDsBinding();
    return ERROR_SUCCESS;
}

DWORD DsUnBindW(HANDLE* binding)
{
    // The caller's handle is cleared after a successful close and left as it was on failure.
    if (binding == nullptr || !qvsim::detail::closeDsBinding(*binding)) return ERROR_INVALID_HANDLE;
    *binding = nullptr;
    return ERROR_SUCCESS;
}

DWORD DsCrackNamesA(HANDLE binding, DS_NAME_FLAGS flags, DS_NAME_FORMAT formatOffered,
                    DS_NAME_FORMAT formatDesired, DWORD count, const LPCSTR* names,
                    PDS_NAME_RESULTA* result)
{
    qvsim::NameCall asked{"DsCrackNamesA", {}, static_cast<std::uint32_t>(flags),
                          static_cast<std::uint32_t>(formatOffered),
                          static_cast<std::uint32_t>(formatDesired)};
    // This runs before the arguments are checked, so it has to cope with a null array and null
    // entries itself.
    for (DWORD i = 0; names != nullptr && i < count; ++i)
        asked.names.push_back(names[i] == nullptr ? "" : names[i]);
    const qvsim::detail::RecordedCall call(std::move(asked));
    if (auto error = qvsim::takeFailure("DsCrackNamesA")) return *error;
    // A count of 0 with a null array is accepted and gives a result without items.
    if (result == nullptr || (count != 0 && names == nullptr)) return ERROR_INVALID_PARAMETER;
    if (!qvsim::detail::isDsBinding(binding)) return ERROR_INVALID_HANDLE;

    // The record and its items in one block; the texts in blocks of their own.
    auto* answer = static_cast<DS_NAME_RESULTA*>(
        std::calloc(1, sizeof(DS_NAME_RESULTA) + count * sizeof(DS_NAME_RESULT_ITEMA)));
    if (answer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    answer->cItems = count;
    // The items start right behind the header record, so freeing the header's address frees them
    // too. calloc zeroed them, so an item left without a name keeps null texts, which free
    // accepts.
    answer->rItems = reinterpret_cast<DS_NAME_RESULT_ITEMA*>(answer + 1);
    for (DWORD i = 0; i < count; ++i) {
        DS_NAME_RESULT_ITEMA& item = answer->rItems[i];
        const auto account = accountNamed(names[i] == nullptr ? "" : names[i], formatOffered);
        const std::string name = account ? nameIn(*account, formatDesired) : std::string();
        // A name that cannot be translated fails its own item; the loop goes on and the call still
        // returns ERROR_SUCCESS.
        if (name.empty()) {
            item.status = DS_NAME_ERROR_NOT_FOUND;
            continue;
        }
        item.status = DS_NAME_NO_ERROR;
        item.pName = copyOf(name);
        // The domain is reported by its DNS name, or by the name the account carries when the
        // domain is not found.
        const auto domain = qvsim::detail::findDomain(account->domain);
        item.pDomain = copyOf(domain ? domain->dnsName : account->domain);
    }
    qvsim::detail::trackDsNameResult(answer);
    *result = answer;
    return ERROR_SUCCESS;
}

void DsFreeNameResultA(PDS_NAME_RESULTA result)
{
    // The result is struck from the tracked ones before it is read, so a pointer that is not
    // tracked is left alone.
    if (result == nullptr || !qvsim::detail::releaseDsNameResult(result)) return;
    // The texts go first, because the pointers to them live in the block that is freed last.
    for (DWORD i = 0; i < result->cItems; ++i) {
        std::free(result->rItems[i].pName);
        std::free(result->rItems[i].pDomain);
    }
    std::free(result);
}

}  // extern "C"
