/*
 * Builds the credential serialization for a smart-card logon or unlock. KerbCertificateLogonCreate
 * protects the PIN, measures the parts, and only then allocates and fills one block in the order
 * header, PIN, CSP information. SerializeUsingCertificateLogon copies that block, adds the package
 * id and the provider's CLSID, and lets go of the copy last, so that until then a failure still
 * wipes and frees it.
 */
#include "identity/security/certificate_logon.h"

#include <cstddef>
#include <limits>
#include <string>

#include "com/provider_clsid.h"
#include "identity/security/negotiate_package.h"
#include "identity/security/packed_block.h"
#include "identity/security/protect_password.h"
#include "platform/kerberos_logon.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov::security {

namespace {

constexpr const char* kUnableToSerialize =
    "Unable to properly serialize CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon structure";

// The CSP information's head before bBuffer.
constexpr std::size_t kCspHeadSize = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);

// Adding 7 before the integer division rounds up but leaves exact multiples alone: 13 gives 20 / 8
// * 8 = 16, and 16 gives 23 / 8 * 8 = 16.
constexpr std::size_t roundUpTo8(std::size_t bytes) noexcept { return (bytes + 7) / 8 * 8; }

// The four names in the order bBuffer holds them.
struct CspNames {
    // These point into the card given to cspNames, which must outlive this struct.
    const std::u16string* texts[4];
    ULONG offsets[4];  // in characters from bBuffer
    std::size_t characters = 0;  // with the four terminators
};

// Lays the names end to end, each with one NUL: lengths 3, 5, 0 and 2 give offsets 0, 4, 10 and 11
// and 14 characters in all, so an empty name still takes one place. The cast could cut a huge
// offset, but the caller's check of the total turns such names away before an offset is used.
CspNames cspNames(const nc::smartcard::SmartCardInfo& card)
{
    CspNames names{{&card.cardName, &card.readerName, &card.containerName, &card.providerName},
                   {},
                   0};
    for (int i = 0; i < 4; ++i) {
        names.offsets[i] = static_cast<ULONG>(names.characters);
        names.characters += names.texts[i]->size() + 1;
    }
    return names;
}

}  // namespace

PackedLogon KerbCertificateLogonCreate(const nc::SecureWString& pin,
                                       const nc::smartcard::SmartCardInfo& card, bool unlock)
{
    QV_TRACE(nc::logging::DEBUG);

    nc::SecureWString protectedPin;  // wiped on every way out
    const HRESULT protection = ProtectPassword(pin, protectedPin);
    if (FAILED(protection))
        throw nc::Exception(protection, "Unable to protect credential", nc::logging::DEBUG);

    // The unlock structure begins with the logon structure and adds the LogonId, so the
    // KERB_CERTIFICATE_LOGON offsets used below hold for both.
    const std::size_t header =
        unlock ? sizeof(KERB_CERTIFICATE_UNLOCK_LOGON) : sizeof(KERB_CERTIFICATE_LOGON);
    // The PIN's characters and one more NUL, both counted in its lengths.
    const std::size_t pinBytes = (protectedPin.length() + 1) * sizeof(WCHAR);
    // Both header sizes are multiples of 8, so padding the PIN puts the CSP information on a
    // multiple of 8 as well.
    const std::size_t pinRoom = roundUpTo8(pinBytes);
    const CspNames names = cspNames(card);
    const std::size_t cspBytes = roundUpTo8(kCspHeadSize + names.characters * sizeof(WCHAR));
    // For a logon with a 20-character protected PIN and 14 characters of names: 42 PIN bytes round
    // up to 48, 40 + 28 = 68 CSP bytes to 72, and the total is 72 + 48 + 72 = 192. The PIN then
    // starts at 72, the CSP information at 120 and the names at 160.
    const std::size_t total = header + pinRoom + cspBytes;

    // Counts that would not fit their fields give no block rather than a cut one.
    if (pinBytes > std::numeric_limits<USHORT>::max() ||
        total > std::numeric_limits<ULONG>::max())
        return {0, nullptr};

    nc::logging::xtrace("domainByteLen: ", 0, " - userByteLen: ", 0, " - pinByteLen: ", pinBytes);
    nc::logging::xtrace("main_buffer_size: ", total, " - size_kerb_cert_struct: ", header,
                        " - domain_user_pinSizeinBytes: ", pinRoom,
                        " - scCspBufferLength: ", cspBytes);

    packing::PackedBlock block(total);
    if (!block) {
        nc::logging::error(
            "KerbCertificateLogonCreate: not enough memory to allocate KERB_CERTIFICATE_LOGON "
            "buffer");
        return {0, nullptr};
    }

    const std::size_t pinAt = header;
    const std::size_t cspAt = header + pinRoom;
    const std::size_t namesAt = cspAt + kCspHeadSize;
    nc::logging::xtrace("Offsets: ", header, " ", header, " ", pinAt, " ", cspAt, " ", namesAt);

    // Pointer fields receive offsets from the block's start instead of addresses, so a plain byte
    // copy of the block stays valid wherever it lands.
    block.put<ULONG>(offsetof(KERB_CERTIFICATE_LOGON, MessageType),
                     unlock ? KerbCertificateUnlockLogon : KerbCertificateLogon);
    // The empty domain and user name: lengths 0, pointing at the texts' start.
    block.put<ULONGLONG>(offsetof(KERB_CERTIFICATE_LOGON, DomainName) + 8, header);
    block.put<ULONGLONG>(offsetof(KERB_CERTIFICATE_LOGON, UserName) + 8, header);
    // A string record in the 64-bit layout: Length at 0, MaximumLength at 2 and, after padding,
    // the pointer at 8.
    block.put<USHORT>(offsetof(KERB_CERTIFICATE_LOGON, Pin), static_cast<USHORT>(pinBytes));
    block.put<USHORT>(offsetof(KERB_CERTIFICATE_LOGON, Pin) + 2, static_cast<USHORT>(pinBytes));
    block.put<ULONGLONG>(offsetof(KERB_CERTIFICATE_LOGON, Pin) + 8, pinAt);
    block.put<ULONG>(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), static_cast<ULONG>(cspBytes));
    block.put<ULONGLONG>(offsetof(KERB_CERTIFICATE_LOGON, CspData), cspAt);
    // Flags and, to unlock, the LogonId stay zero; so do the PIN's last terminator and padding.
    block.putBytes(pinAt, protectedPin.c_str(), protectedPin.length() * sizeof(WCHAR));

    block.put<DWORD>(cspAt + offsetof(KERB_SMARTCARD_CSP_INFO, dwCspInfoLen),
                     static_cast<DWORD>(cspBytes));
    block.put<DWORD>(cspAt + offsetof(KERB_SMARTCARD_CSP_INFO, MessageType), 1);
    block.put<DWORD>(cspAt + offsetof(KERB_SMARTCARD_CSP_INFO, KeySpec), AT_KEYEXCHANGE);
    const std::size_t offsetFields[4] = {
        offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset),
        offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset),
        offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset),
        offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset),
    };
    for (int i = 0; i < 4; ++i) block.put<ULONG>(cspAt + offsetFields[i], names.offsets[i]);
    nc::logging::xtrace("pscCspInfo offsets: ", names.offsets[0], " ", names.offsets[1], " ",
                        names.offsets[2], " ", names.offsets[3]);
    // The offsets count characters, hence the scaling: offset 4 lies 8 bytes into the names. The
    // terminators are not copied; they are zeros the block already holds.
    for (int i = 0; i < 4; ++i)
        block.putBytes(namesAt + names.offsets[i] * sizeof(WCHAR), names.texts[i]->data(),
                       names.texts[i]->size() * sizeof(WCHAR));

    const auto size = static_cast<ULONG>(block.size());
    return {size, block.release()};
}

void SerializeUsingCertificateLogon(const nc::SecureWString& pin,
                                    const nc::smartcard::SmartCardInfo& card, bool unlock,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization)
{
    if (serialization == nullptr)
        throw nc::InvalidArgument("SerializeUsingCertificateLogon", "pcpcs", nc::err::GENERIC_ERROR);

    const auto [size, made] = KerbCertificateLogonCreate(pin, card, unlock);
    const packing::PackedBlock logon(made, size);  // wiped and freed on every way out
    // A PIN that cannot be protected has already thrown its own HRESULT; the {0, null} result for
    // oversized counts or lack of memory becomes an exception here.
    if (size == 0 || made == nullptr)
        throw nc::Exception(nc::err::QV_EINVAL, kUnableToSerialize, nc::logging::DEBUG);

    packing::PackedBlock copy(size);
    if (!copy) throw nc::Exception(nc::err::QV_EINVAL, kUnableToSerialize, nc::logging::DEBUG);
    copy.putBytes(0, logon.data(), size);
    // Only lent for now: `copy` still owns this memory, so the failure path below must clear both
    // fields or the caller would keep a pointer to freed memory.
    serialization->rgbSerialization = copy.data();
    serialization->cbSerialization = size;

    ULONG package = 0;
    const HRESULT lookup = GetNegotiateAuthPackage(&package);
    if (FAILED(lookup)) {
        // No PIN stays behind in a serialization nobody will submit: `copy` wipes and frees it.
        serialization->rgbSerialization = nullptr;
        serialization->cbSerialization = 0;
        throw nc::Exception(lookup, "Unable to NegotiateAuthPackage", nc::logging::DEBUG);
    }
    serialization->ulAuthenticationPackage = package;
    serialization->clsidCredentialProvider = kestrov::GetProviderClsid();
    copy.release();  // LogonUI's from now on
}

}  // namespace kestrov::security
