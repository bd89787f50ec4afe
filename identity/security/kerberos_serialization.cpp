/*
 * Turns a user and a password into one contiguous block whose strings are found by offset. The
 * password is protected first, then the name is chosen, and the texts are measured as counted
 * strings. Only when nothing but the allocation can still fail is a PackedBlock made and filled
 * front to back. The caller's structure is written last, so each early return leaves it as it was.
 */
#include "identity/security/kerberos_serialization.h"

#include <cstddef>
#include <optional>
#include <string>

#include "directory/domain/domain_join.h"
#include "identity/security/packed_block.h"
#include "identity/security/protect_password.h"
#include "platform/kerberos_logon.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace kestrov::security {

namespace {

constexpr std::size_t kHeaderSize = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON);

std::optional<KERB_LOGON_SUBMIT_TYPE> messageTypeFor(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario)
{
    // The optional keeps the dialog's valid 0 apart from a scenario that is not supported, which
    // the caller turns into E_FAIL.
    switch (scenario) {
    case CPUS_LOGON: return KerbInteractiveLogon;
    case CPUS_UNLOCK_WORKSTATION: return KerbWorkstationUnlockLogon;
    // The block for the credential dialog carries no message type.
    case CPUS_CREDUI: return static_cast<KERB_LOGON_SUBMIT_TYPE>(0);
    default: return std::nullopt;
    }
}

// On a computer joined to Azure AD only, Windows knows every account that is not the
// computer's own by its UPN.
std::string nameToLogOnWith(const kestrov::User& user)
{
    if (nc::domain::GetDomainJoinType() == nc::domain::kAzure && !user.domain.isLocal())
        return user.GetUpn();
    return user.getLogonName();
}

bool fitsCountedString(const WCHAR* text) noexcept
{
    // 32766 characters give a Length of 65532 and a MaximumLength of 65534; one more would need
    // 65536, which 16 bits cannot hold.
    return packing::charsBeforeNul(text) <= packing::kLongestCountedText;
}

}  // namespace

HRESULT SerializeUsingKerberosStructure(const nc::SecureWString& password,
                                        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                        std::shared_ptr<kestrov::User> user,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization)
{
    QV_TRACE(nc::logging::DEBUG);
    if (!user) return E_INVALIDARG;

    nc::SecureWString protectedPassword;  // wiped on every way out
    // A password that arrives already protected passes through unchanged, so it is not protected
    // twice.
    const HRESULT protection = ProtectPassword(password, protectedPassword);
    if (FAILED(protection)) return protection;

    const std::string name = nameToLogOnWith(*user);
    const std::u16string wideName = nc::utf8ToWide(name);
    const std::u16string wideDomain = nc::utf8ToWide(user->domain.flatName());
    nc::logging::info("Preparing sign-in credentials for user '", name, "' (Kerberos)");

    // A text RtlInitUnicodeString would have to cut short is refused instead.
    if (!fitsCountedString(wideDomain.c_str()) || !fitsCountedString(wideName.c_str()) ||
        !fitsCountedString(protectedPassword.c_str()))
        return E_INVALIDARG;

    const std::optional<KERB_LOGON_SUBMIT_TYPE> messageType = messageTypeFor(scenario);
    if (!messageType) return E_FAIL;

    KERB_INTERACTIVE_UNLOCK_LOGON logon{};
    RtlInitUnicodeString(&logon.Logon.LogonDomainName, wideDomain.c_str());
    RtlInitUnicodeString(&logon.Logon.UserName, wideName.c_str());
    // The protected text counts its NUL in its own length, but measuring stops at that NUL, so it
    // is not packed. These records only borrow the buffers, which must live until the copying
    // below is done.
    RtlInitUnicodeString(&logon.Logon.Password, protectedPassword.c_str());

    if (serialization == nullptr) return E_INVALIDARG;

    // Lengths are in bytes. Each is at most 65532, so the sum stays under 200000 and the cast to
    // ULONG below loses nothing.
    const std::size_t size = kHeaderSize + logon.Logon.LogonDomainName.Length +
                             logon.Logon.UserName.Length + logon.Logon.Password.Length;
    packing::PackedBlock block(size);
    if (!block) return E_OUTOFMEMORY;

    block.put<ULONG>(offsetof(KERB_INTERACTIVE_LOGON, MessageType), *messageType);
    // LogonId stays zero.
    std::size_t at = kHeaderSize;
    // Each call returns where the next text starts: with a domain of 4 characters and a name of 5,
    // the texts begin at 64, 72 and 82.
    at = block.putCountedString(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), at,
                                logon.Logon.LogonDomainName);
    at = block.putCountedString(offsetof(KERB_INTERACTIVE_LOGON, UserName), at,
                                logon.Logon.UserName);
    block.putCountedString(offsetof(KERB_INTERACTIVE_LOGON, Password), at, logon.Logon.Password);

    serialization->cbSerialization = static_cast<ULONG>(size);
    // Releasing keeps the destructor from wiping and freeing the block, which now belongs to the
    // caller.
    serialization->rgbSerialization = block.release();
    return S_OK;
}

}  // namespace kestrov::security
