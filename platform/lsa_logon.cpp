// The LSA's logon functions of the stand-in: connections, the Negotiate package's look-up, the
// logon with a packed Kerberos or certificate logon buffer and the change-password request, over
// the simulated machine's accounts and smart cards (or pcscd's cards with the pcsc-lite back end).
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/kerberos_logon.h"
#include "platform/ntsecapi.h"
#include "platform/packed_buffer_reader.h"
#include "platform/pcsc_lite_calls.h"
#include "platform/sim/accounts_state.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/logon_accounts_state.h"
#include "platform/sim/lsa_state.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions_state.h"
#include "platform/sim/smartcard_state.h"
#include "platform/text.h"

namespace {

using qvplatform::PackedBufferReader;
using qvsim::detail::isLocalLogonDomain;
using qvsim::detail::PasswordCheck;
using qvsim::detail::PasswordVerdict;

constexpr std::size_t kInteractiveLogonSize = sizeof(KERB_INTERACTIVE_LOGON);
constexpr std::size_t kCertificateLogonSize = sizeof(KERB_CERTIFICATE_LOGON);
constexpr std::size_t kChangePasswordRequestSize = sizeof(KERB_CHANGEPASSWORD_REQUEST);
constexpr std::size_t kCspInfoHeadSize = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);

// A password or PIN the LSA read; wiped when it goes.
struct Secret {
    std::u16string text;
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { qvsim::detail::wipe(text); }
};

// A status and sub-status of a logon.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS subStatus = STATUS_SUCCESS;
    std::string sid;  // the account's, on success
};

std::optional<NTSTATUS> injectedStatus(const char* function)
{
    if (auto status = qvsim::takeFailure(function)) return static_cast<NTSTATUS>(*status);
    return std::nullopt;
}

// The credential as the caller meant it: a protected text is unprotected (one that does not
// decrypt here stays as it came, and so matches nothing); terminators at its end are dropped.
void readCredential(Secret& credential)
{
    Secret clear;
    if (qvsim::detail::unprotectCredential(credential.text, clear.text) ==
        qvsim::detail::CredentialText::Unprotected)
        std::swap(credential.text, clear.text);
    while (!credential.text.empty() && credential.text.back() == u'\0')
        credential.text.pop_back();
}

Outcome passwordOutcome(const PasswordCheck& check)
{
    switch (check.verdict) {
    case PasswordVerdict::NoSuchUser: return {STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER, {}};
    case PasswordVerdict::WrongPassword: return {STATUS_LOGON_FAILURE, STATUS_WRONG_PASSWORD, {}};
    case PasswordVerdict::Disabled:
        return {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, {}};
    case PasswordVerdict::Accepted: break;
    }
    switch (check.state) {
    case qvsim::PasswordState::MustChange: return {STATUS_PASSWORD_MUST_CHANGE, 0, {}};
    case qvsim::PasswordState::ChangeRequired: return {STATUS_PASSWORD_CHANGE_REQUIRED, 0, {}};
    case qvsim::PasswordState::Expired:
        return {STATUS_ACCOUNT_RESTRICTION, STATUS_PASSWORD_EXPIRED, {}};
    case qvsim::PasswordState::Normal: break;
    }
    return {STATUS_SUCCESS, STATUS_SUCCESS, check.sid};
}

// A Kerberos interactive logon or unlock: the three strings of the logon part (the unlock form's
// LogonId is not read).
Outcome interactiveLogon(const PackedBufferReader& buffer, qvsim::LsaCall& call)
{
    if (buffer.size() < kInteractiveLogonSize) return {STATUS_INVALID_PARAMETER, 0, {}};
    std::u16string domain;
    std::u16string userName;
    Secret password;
    if (!buffer.readString(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), domain) ||
        !buffer.readString(offsetof(KERB_INTERACTIVE_LOGON, UserName), userName) ||
        !buffer.readString(offsetof(KERB_INTERACTIVE_LOGON, Password), password.text))
        return {STATUS_INVALID_PARAMETER, 0, {}};
    call.domain = qvplatform::toUtf8(domain);
    call.user = qvplatform::toUtf8(userName);
    readCredential(password);
    return passwordOutcome(qvsim::detail::checkLogonAccount(domain, userName, &password.text));
}

// The reader and container names of the CSP information; false when it is malformed.
struct CspNames {
    std::u16string reader;
    std::u16string container;
};
bool readCspInformation(const PackedBufferReader& buffer, CspNames& names)
{
    ULONG length = 0;
    std::uint64_t offset = 0;
    if (!buffer.read(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), length) ||
        !buffer.read(offsetof(KERB_CERTIFICATE_LOGON, CspData), offset) ||
        !buffer.holds(offset, length) || length < kCspInfoHeadSize)
        return false;
    // Each name starts inside the information and ends with a NUL inside it.
    const auto name = [&](std::size_t field, std::u16string& text) {
        ULONG characters = 0;
        if (!buffer.read(offset + field, characters)) return false;
        const std::uint64_t start = kCspInfoHeadSize + 2 * std::uint64_t{characters};
        return start < length && buffer.readTerminated(offset + start, offset + length, text);
    };
    std::u16string card;
    std::u16string csp;
    return name(offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset), card) &&
           name(offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset), names.reader) &&
           name(offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset), names.container) &&
           name(offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset), csp);
}

// Presents the PIN to the card in a simulated reader, which counts the try unless the PIN's
// length is outside the card's bounds; on success `certificates` are the card's.
NTSTATUS presentToSimulatedCard(const std::string& reader, const std::u16string& pin,
                                std::vector<qvsim::SmartCardCertificate>& certificates)
{
    const auto matches = [&](const std::string& cardPin) {
        Secret expected;
        expected.text = qvplatform::toWide(cardPin);
        return qvsim::detail::samePassword(pin, expected.text);
    };
    switch (qvsim::detail::presentPin(reader, pin.size(), matches, certificates)) {
    case qvsim::detail::PinVerdict::NoCard: return STATUS_SMARTCARD_NO_CARD;
    case qvsim::detail::PinVerdict::Blocked: return STATUS_SMARTCARD_CARD_BLOCKED;
    // A PIN the driver refuses for its length cannot be the card's: the caller hears of a wrong
    // PIN, as it would from the card, only the card's tries stay as they were.
    case qvsim::detail::PinVerdict::OutOfBounds:
    case qvsim::detail::PinVerdict::Wrong: return STATUS_SMARTCARD_WRONG_PIN;
    case qvsim::detail::PinVerdict::Right: break;
    }
    return STATUS_SUCCESS;
}

// Checks the PIN against the card in pcscd's reader: pcscd tells whether the reader holds a card
// and its ATR, and the card database gives that type's PIN and certificates.
NTSTATUS presentToPcscCard(const std::string& reader, const std::u16string& pin,
                           std::vector<qvsim::SmartCardCertificate>& certificates)
{
    std::vector<std::uint8_t> atr;
    // pcscd is asked without the service's lock held.
    if (qvplatform::pcsclite::cardAtr(reader, atr) != 0) return STATUS_SMARTCARD_NO_CARD;
    Secret expected;
    {
        auto& service = qvsim::detail::smartCardService();
        std::lock_guard lock(service.mutex);
        const qvsim::SmartCardType* type = service.findTypeByAtr(atr);
        if (type == nullptr) return STATUS_LOGON_FAILURE;
        expected.text = qvplatform::toWide(type->pin);
        certificates = type->certificates;
    }
    if (!qvsim::detail::samePassword(pin, expected.text)) {
        certificates.clear();
        return STATUS_SMARTCARD_WRONG_PIN;
    }
    return STATUS_SUCCESS;
}

// A certificate logon or unlock: the PIN must be the card's in the named reader, and the
// certificate of the named container must carry the UPN of an enabled account.
Outcome certificateLogon(const PackedBufferReader& buffer, qvsim::LsaCall& call)
{
    if (buffer.size() < kCertificateLogonSize) return {STATUS_INVALID_PARAMETER, 0, {}};
    Secret pin;
    ULONG cspLength = 0;
    CspNames names;
    if (!buffer.readString(offsetof(KERB_CERTIFICATE_LOGON, Pin), pin.text) ||
        !buffer.read(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), cspLength))
        return {STATUS_INVALID_PARAMETER, 0, {}};
    // Without CSP information no card is named, and none can be checked.
    if (cspLength == 0) return {STATUS_LOGON_FAILURE, 0, {}};
    if (!readCspInformation(buffer, names)) return {STATUS_INVALID_PARAMETER, 0, {}};
    call.reader = qvplatform::toUtf8(names.reader);
    call.container = qvplatform::toUtf8(names.container);
    readCredential(pin);

    std::vector<qvsim::SmartCardCertificate> certificates;
    const NTSTATUS cardStatus = qvsim::smartCardBackEnd() == qvsim::SmartCardBackEnd::PcscLite
                                    ? presentToPcscCard(call.reader, pin.text, certificates)
                                    : presentToSimulatedCard(call.reader, pin.text, certificates);
    if (cardStatus != STATUS_SUCCESS) return {cardStatus, 0, {}};
    for (const auto& certificate : certificates) {
        if (certificate.keyContainer != call.container) continue;
        const std::string upn = qvsim::detail::userPrincipalNameOf(certificate.der);
        if (upn.empty()) break;
        call.user = upn;
        const PasswordCheck check = qvsim::detail::checkDirectoryAccountByUpn(upn);
        if (check.verdict == PasswordVerdict::NoSuchUser)
            return {STATUS_LOGON_FAILURE, STATUS_NO_SUCH_USER, {}};
        if (check.verdict == PasswordVerdict::Disabled)
            return {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED, {}};
        return {STATUS_SUCCESS, STATUS_SUCCESS, check.sid};
    }
    return {STATUS_LOGON_FAILURE, 0, {}};
}

// An unlock logs the user back into the machine's locked session: as on Windows, only the
// session's own account may, however right another account's credential is. The credential is
// checked first (a wrong one fails as a logon does); a session that names no user has no owner
// to compare with.
Outcome sessionOwnerOnly(Outcome outcome)
{
    if (outcome.status != STATUS_SUCCESS) return outcome;
    const qvsim::Session session = qvsim::detail::currentSession();
    if (session.userName.empty()) return outcome;
    const std::string owner = qvsim::accountSid(
        session.domain.empty() ? session.userName : session.domain + "\\" + session.userName);
    if (!owner.empty() && owner == outcome.sid) return outcome;
    return {STATUS_ACCESS_DENIED, 0, {}};
}

Outcome logOn(HANDLE lsaHandle, ULONG package, const PackedBufferReader& buffer,
              qvsim::LsaCall& call)
{
    if (!qvsim::detail::isLsaConnection(lsaHandle)) return {STATUS_INVALID_HANDLE, 0, {}};
    if (package != qvsim::negotiatePackageId()) return {STATUS_NO_SUCH_PACKAGE, 0, {}};
    if (!buffer.read(0, call.messageType)) return {STATUS_INVALID_PARAMETER, 0, {}};
    switch (call.messageType) {
    case KerbInteractiveLogon: return interactiveLogon(buffer, call);
    case KerbWorkstationUnlockLogon: return sessionOwnerOnly(interactiveLogon(buffer, call));
    case KerbCertificateLogon: return certificateLogon(buffer, call);
    case KerbCertificateUnlockLogon: return sessionOwnerOnly(certificateLogon(buffer, call));
    default: return {STATUS_INVALID_PARAMETER, 0, {}};
    }
}

// The profile a successful logon hands out: only its message type (an interactive profile).
PVOID newProfileBuffer(ULONG& size)
{
    constexpr ULONG kInteractiveProfile = 2;
    size = 2 * sizeof(ULONG);
    auto* block = qvsim::detail::lsaReturnBuffers().allocate(size, true);
    if (block != nullptr) std::memcpy(block, &kInteractiveProfile, sizeof kInteractiveProfile);
    return block;
}

LUID newLogonId()
{
    static std::atomic<std::uint32_t> next{0x10000};
    return {next.fetch_add(1), 0};
}

// The change-password request: the old password must be the account's, the new one must meet
// the machine's rule.
NTSTATUS changePassword(const PackedBufferReader& buffer, qvsim::LsaCall& call)
{
    if (buffer.size() < kChangePasswordRequestSize) return STATUS_INVALID_PARAMETER;
    std::u16string domain;
    std::u16string account;
    Secret oldPassword;
    Secret newPassword;
    if (!buffer.readString(offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName), domain) ||
        !buffer.readString(offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName), account) ||
        !buffer.readString(offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword), oldPassword.text) ||
        !buffer.readString(offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword), newPassword.text))
        return STATUS_INVALID_PARAMETER;
    call.domain = qvplatform::toUtf8(domain);
    call.user = qvplatform::toUtf8(account);
    readCredential(oldPassword);
    readCredential(newPassword);

    const PasswordCheck check =
        qvsim::detail::checkLogonAccount(domain, account, &oldPassword.text);
    if (check.verdict == PasswordVerdict::NoSuchUser ||
        check.verdict == PasswordVerdict::WrongPassword)
        return STATUS_WRONG_PASSWORD;
    if (newPassword.text.size() < qvsim::detail::minimumPasswordLength())
        return STATUS_PASSWORD_RESTRICTION;
    const bool upnForm = account.find(u'@') != std::u16string::npos;
    const PasswordVerdict changed =
        isLocalLogonDomain(domain) && !upnForm
            ? qvsim::detail::changeLocalPassword(account, oldPassword.text, newPassword.text)
            : qvsim::detail::changeDirectoryPassword(
                  isLocalLogonDomain(domain) ? std::string() : qvplatform::toUtf8(domain),
                  qvplatform::toUtf8(account), oldPassword.text, newPassword.text);
    return changed == PasswordVerdict::Accepted ? STATUS_SUCCESS : STATUS_WRONG_PASSWORD;
}

}  // namespace

extern "C" {

NTSTATUS LsaConnectUntrusted(PHANDLE lsaHandle)
{
    if (auto status = injectedStatus("LsaConnectUntrusted")) return *status;
    if (lsaHandle == nullptr) return STATUS_INVALID_PARAMETER;
    *lsaHandle = qvsim::detail::openLsaConnection();
    return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle)
{
    if (auto status = injectedStatus("LsaDeregisterLogonProcess")) return *status;
    return qvsim::detail::closeLsaConnection(lsaHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName,
                                        PULONG authenticationPackage)
{
    if (auto status = injectedStatus("LsaLookupAuthenticationPackage")) return *status;
    if (!qvsim::detail::isLsaConnection(lsaHandle)) return STATUS_INVALID_HANDLE;
    if (packageName == nullptr || authenticationPackage == nullptr ||
        (packageName->Buffer == nullptr && packageName->Length != 0))
        return STATUS_INVALID_PARAMETER;
    const std::string name(packageName->Buffer != nullptr ? packageName->Buffer : "",
                           packageName->Length);
    qvsim::detail::recordPackageLookup({name, packageName->Length, packageName->MaximumLength});
    if (name != "Negotiate") return STATUS_NO_SUCH_PACKAGE;
    *authenticationPackage = qvsim::negotiatePackageId();
    return STATUS_SUCCESS;
}

NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING /*originName*/,
                      SECURITY_LOGON_TYPE /*logonType*/, ULONG authenticationPackage,
                      PVOID authenticationInformation, ULONG authenticationInformationLength,
                      PTOKEN_GROUPS /*localGroups*/, PTOKEN_SOURCE /*sourceContext*/,
                      PVOID* profileBuffer, PULONG profileBufferLength, PLUID logonId,
                      PHANDLE token, PQUOTA_LIMITS quotas, PNTSTATUS subStatus)
{
    if (profileBuffer != nullptr) *profileBuffer = nullptr;
    if (profileBufferLength != nullptr) *profileBufferLength = 0;
    if (token != nullptr) *token = nullptr;
    if (subStatus != nullptr) *subStatus = STATUS_SUCCESS;

    qvsim::LsaCall call{"LsaLogonUser", authenticationPackage, 0, {}, {}, 0, 0, {}, {}};
    Outcome outcome;
    if (auto status = injectedStatus("LsaLogonUser")) {
        outcome.status = *status;
    } else {
        const PackedBufferReader buffer(authenticationInformation,
                                        authenticationInformationLength);
        outcome = logOn(lsaHandle, authenticationPackage, buffer, call);
    }
    ULONG profileSize = 0;
    PVOID profile = nullptr;
    if (outcome.status == STATUS_SUCCESS && profileBuffer != nullptr) {
        profile = newProfileBuffer(profileSize);
        if (profile == nullptr) outcome = {STATUS_NO_MEMORY, 0, {}};
    }
    call.status = static_cast<std::uint32_t>(outcome.status);
    call.subStatus = static_cast<std::uint32_t>(outcome.subStatus);
    qvsim::detail::recordLsaCall(call);

    if (subStatus != nullptr) *subStatus = outcome.subStatus;
    if (outcome.status != STATUS_SUCCESS) return outcome.status;
    if (profileBuffer != nullptr) *profileBuffer = profile;
    if (profileBufferLength != nullptr) *profileBufferLength = profileSize;
    if (logonId != nullptr) *logonId = newLogonId();
    if (quotas != nullptr) std::memset(quotas, 0, sizeof *quotas);
    if (token != nullptr)
        *token = qvsim::detail::openKernelObject(
            {qvsim::detail::ObjectKind::Token, TOKEN_QUERY, outcome.sid});
    return STATUS_SUCCESS;
}

NTSTATUS LsaCallAuthenticationPackage(HANDLE lsaHandle, ULONG authenticationPackage,
                                      PVOID protocolSubmitBuffer, ULONG submitBufferLength,
                                      PVOID* protocolReturnBuffer, PULONG returnBufferLength,
                                      PNTSTATUS protocolStatus)
{
    if (protocolReturnBuffer != nullptr) *protocolReturnBuffer = nullptr;
    if (returnBufferLength != nullptr) *returnBufferLength = 0;
    if (protocolStatus != nullptr) *protocolStatus = STATUS_SUCCESS;

    qvsim::LsaCall call{"LsaCallAuthenticationPackage", authenticationPackage, 0, {}, {}, 0, 0, {}, {}};
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS outcome = STATUS_SUCCESS;
    const PackedBufferReader buffer(protocolSubmitBuffer, submitBufferLength);
    if (auto injected = injectedStatus("LsaCallAuthenticationPackage"))
        status = *injected;
    else if (!qvsim::detail::isLsaConnection(lsaHandle))
        status = STATUS_INVALID_HANDLE;
    else if (authenticationPackage != qvsim::negotiatePackageId())
        status = STATUS_NO_SUCH_PACKAGE;
    else if (!buffer.read(0, call.messageType) || call.messageType != KerbChangePasswordMessage)
        status = STATUS_INVALID_PARAMETER;
    else if ((outcome = changePassword(buffer, call)) == STATUS_INVALID_PARAMETER)
        status = STATUS_INVALID_PARAMETER;
    if (status != STATUS_SUCCESS) outcome = status;
    call.status = static_cast<std::uint32_t>(outcome);
    qvsim::detail::recordLsaCall(call);
    if (protocolStatus != nullptr) *protocolStatus = outcome;
    return status;
}

NTSTATUS LsaFreeReturnBuffer(PVOID buffer)
{
    if (auto status = injectedStatus("LsaFreeReturnBuffer")) return *status;
    return qvsim::detail::lsaReturnBuffers().release(buffer) ? STATUS_SUCCESS
                                                             : STATUS_INVALID_PARAMETER;
}

}  // extern "C"
