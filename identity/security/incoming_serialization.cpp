#include "identity/security/incoming_serialization.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devices/smartcard/smart_card_manager.h"
#include "identity/security/received_block.h"
#include "identity/user_cache/user_manager.h"
#include "identity/windows_user/windows_user.h"
#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/wincred.h"
#include "platform/winscard.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace kestrov::security {

namespace {

constexpr std::int32_t kInvalidArgumentCode = 1024;
constexpr std::int32_t kNoUserNameCode = 1046;
constexpr const char* kArgument = "pcpcs";
constexpr const char* kInvalidCertificateLogon = "Invalid Kerbcertificate logon structure";

// The fixed structures before the data their records point at. A record pointing into its own
// structure is refused: its bytes would be the structure's fields, and the credential functions
// would read them otherwise than this file does.
constexpr std::uint64_t kInteractiveLogonHead = sizeof(KERB_INTERACTIVE_LOGON);
constexpr std::uint64_t kCertificateLogonHead = sizeof(KERB_CERTIFICATE_LOGON);
// The fixed part of a KERB_SMARTCARD_CSP_INFO before its names.
constexpr std::uint64_t kCspInfoHead = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);

ReceivedBlock received(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs)
{
    return {pcpcs.rgbSerialization, pcpcs.cbSerialization};
}

// The password as the credential functions give it out: decrypted when the client protected it
// for this machine. Any failure keeps `password` as carried, with its ERROR line.
void unpackPassword(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs,
                    nc::SecureWString& password)
{
    DWORD userChars = 0;
    DWORD domainChars = 0;
    DWORD passwordChars = 0;
    const BOOL probed = CredUnPackAuthenticationBufferW(
        CRED_PACK_PROTECTED_CREDENTIALS, pcpcs.rgbSerialization, pcpcs.cbSerialization, nullptr,
        &userChars, nullptr, &domainChars, nullptr, &passwordChars);
    const DWORD probeError = GetLastError();
    if (probed || probeError != ERROR_INSUFFICIENT_BUFFER) {
        nc::logging::error("There was an error trying to get buffers length using "
                           "CredUnPackAuthenticationBuffer. Error: ",
                           probeError);
        return;
    }
    std::u16string user(userChars, u'\0');
    std::u16string domain(domainChars, u'\0');
    nc::SecureWString unpacked(passwordChars, u'\0');
    if (!CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, pcpcs.rgbSerialization,
                                         pcpcs.cbSerialization, user.data(), &userChars,
                                         domain.data(), &domainChars, unpacked.data(),
                                         &passwordChars)) {
        nc::logging::error("There was an error trying to decrypt user password with "
                           "CredUnPackAuthenticationBuffer. Error: ",
                           GetLastError());
        return;
    }
    // The text up to its terminator, within the buffer handed out.
    const std::u16string_view written = unpacked.view();
    password = nc::SecureWString(unpacked.c_str(), written.substr(0, written.find(u'\0')).size());
}

}  // namespace

int GetKerbLogonSubmitType(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs)
{
    const ReceivedBlock block = received(pcpcs);
    if (!block.holds(sizeof(KERB_LOGON_SUBMIT_TYPE)))
        throw nc::InvalidArgument("GetKerbLogonSubmitType", kArgument, kInvalidArgumentCode);
    return static_cast<int>(block.ulongAt(0));
}

std::shared_ptr<User> KerbInteractiveLogonUnpackUser(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs)
{
    QV_TRACE(nc::logging::DEBUG);
    constexpr const char* kWhere = "KerbInteractiveLogonUnpackUser";
    if (pcpcs == nullptr) throw nc::InvalidArgument(kWhere, kArgument, kInvalidArgumentCode);
    const auto invalidStructure = [&] {
        nc::logging::error("Invalid KerbInteractiveLogon structure");
        return nc::InvalidArgument(kWhere, kArgument, kInvalidArgumentCode);
    };

    // The unlock form's logon id after the first 56 bytes is never read.
    const ReceivedBlock block = received(*pcpcs);
    if (!block.holds(sizeof(KERB_INTERACTIVE_LOGON)) ||
        block.ulongAt(offsetof(KERB_INTERACTIVE_LOGON, MessageType)) != KerbInteractiveLogon)
        throw invalidStructure();
    // All three texts lie after the structure before any is read: a Length of 0 is the empty
    // text wherever it points, any other must be even and inside the block.
    const PackedString domainString =
        block.stringAt(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName));
    const PackedString userString = block.stringAt(offsetof(KERB_INTERACTIVE_LOGON, UserName));
    const PackedString passwordString = block.stringAt(offsetof(KERB_INTERACTIVE_LOGON, Password));
    if (!block.readable(domainString, kInteractiveLogonHead) ||
        !block.readable(userString, kInteractiveLogonHead) ||
        !block.readable(passwordString, kInteractiveLogonHead))
        throw invalidStructure();
    const std::u16string domain = block.text(domainString);
    const std::u16string userName = block.text(userString);
    nc::SecureWString password = block.secureText(passwordString);

    unpackPassword(*pcpcs, password);

    const std::string domainText = nc::wideToUtf8(domain);
    const std::string userText = nc::wideToUtf8(userName);
    nc::logging::trace("Parsed User: domain='", domainText, "', username='", userText, "'");
    if (userText.empty())
        throw nc::Exception(kNoUserNameCode, "No username on KerbInteractiveLogon structure");

    nc::win::UserManager& cache = nc::win::UserManager::getInstance();
    std::shared_ptr<User> user = domainText.empty()
                                     ? cache.getUserFromName(userText, true, "")
                                     : cache.getUserFromNameAndDomain(userText, domainText, "");
    user->SetPassword(password);
    return user;
}

nc::SecureWString KerbCertificateLogonExtractPin(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs)
{
    QV_TRACE(nc::logging::DEBUG);
    if (pcpcs == nullptr) return {};
    const ReceivedBlock block = received(*pcpcs);
    if (block.holds(sizeof(KERB_CERTIFICATE_LOGON)) &&
        block.ulongAt(offsetof(KERB_CERTIFICATE_LOGON, MessageType)) == KerbCertificateLogon) {
        const PackedString pin = block.stringAt(offsetof(KERB_CERTIFICATE_LOGON, Pin));
        if (block.readable(pin, kCertificateLogonHead)) return block.secureText(pin);
    }
    nc::logging::debug(kInvalidCertificateLogon);
    return {};
}

std::optional<nc::smartcard::SmartCardInfo> KerbCertificateLogonUnpackSmartcard(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs)
{
    QV_TRACE(nc::logging::DEBUG);
    if (pcpcs == nullptr || pcpcs->rgbSerialization == nullptr || pcpcs->cbSerialization == 0)
        return std::nullopt;
    const ReceivedBlock block = received(*pcpcs);
    const auto invalidStructure = [] {
        nc::logging::debug(kInvalidCertificateLogon);
        return std::nullopt;
    };
    if (!block.holds(sizeof(KERB_CERTIFICATE_LOGON)) ||
        block.ulongAt(offsetof(KERB_CERTIFICATE_LOGON, MessageType)) != KerbCertificateLogon)
        return invalidStructure();

    // The CSP information: inside the block after the logon structure, with its whole head, each
    // name starting inside it and ending with its NUL inside it.
    const std::uint64_t cspLength = block.ulongAt(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength));
    const std::uint64_t cspOffset = block.ulonglongAt(offsetof(KERB_CERTIFICATE_LOGON, CspData));
    if (cspLength < kCspInfoHead ||
        !block.holdsRangeAfter(kCertificateLogonHead, cspOffset, cspLength))
        return invalidStructure();
    const std::uint64_t cspEnd = cspOffset + cspLength;
    const auto name = [&](std::size_t offsetField) -> std::optional<std::u16string> {
        const std::uint64_t start =
            kCspInfoHead + 2 * static_cast<std::uint64_t>(block.ulongAt(cspOffset + offsetField));
        if (start >= cspLength) return std::nullopt;
        return block.terminatedText(cspOffset + start, cspEnd);
    };
    const std::optional<std::u16string> card =
        name(offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset));
    const std::optional<std::u16string> reader =
        name(offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset));
    const std::optional<std::u16string> container =
        name(offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset));
    const std::optional<std::u16string> csp =
        name(offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset));
    if (!card || !reader || !container || !csp) return invalidStructure();

    // A manager of its own for this one question; it opens its own smart-card context.
    nc::smartcard::SmartCardManager manager(static_cast<int>(SCARD_SCOPE_SYSTEM));
    const bool isVirtual = manager.get_reader_type(*reader) == nc::smartcard::ReaderType::Virtual;
    return nc::smartcard::SmartCardInfo{u"", *reader, *card, *csp, *container, isVirtual};
}

}  // namespace kestrov::security
