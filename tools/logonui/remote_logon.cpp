/*
 * Packs one logon into a single block of bytes that refers to its own texts by offset.
 * packRemoteLogon chooses the layout by kind: the two interactive kinds share one packer and
 * differ in whether the password first goes through protectedText, the two certificate kinds share
 * another, and ready-made bytes are copied. Both packers check the lengths, work out where
 * everything goes, and only then create a BlockWriter of the final size and fill it, since the
 * writer never grows.
 */
#include "tools/logonui/remote_logon.h"

#include <cstring>

#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/wincred.h"

namespace qvlogonui {
namespace {

// The most characters a counted string holds with room for a terminator in MaximumLength.
constexpr std::size_t kMostCharacters = 32766;

// Keeps putString's 16-bit arithmetic in range, so it must run before a text is packed. 32766
// characters are 65532 bytes and MaximumLength is 65534; one character more would make it 65536,
// which wraps to 0.
void checkLength(const std::u16string& text, const char* what)
{
    if (text.size() > kMostCharacters)
        throw RemotePackingError(std::string("the ") + what + " is longer than 32766 characters");
}

// The next multiple of 8, or the size itself: 72 stays 72, 74 becomes 80.
std::size_t roundUp8(std::size_t size) { return (size + 7) / 8 * 8; }

// Writes values into a zeroed block through memcpy: offsets may be odd.
class BlockWriter {
public:
    explicit BlockWriter(std::size_t size) : block_(size) {}

    // The width written is that of Value, so callers name the type of the structure's field. The
    // offset is not checked here; the caller has sized the block to hold it.
    template <class Value>
    void put(std::size_t at, Value value)
    {
        std::memcpy(block_.data() + at, &value, sizeof value);
    }

    void putText(std::size_t at, const std::u16string& text)
    {
        if (!text.empty()) std::memcpy(block_.data() + at, text.data(), text.size() * 2);
    }

    // A counted string's record at `record` for `text`'s characters at `at`.
    void putString(std::size_t record, std::size_t at, const std::u16string& text)
    {
        // The cast loses nothing as long as the text has passed checkLength.
        const auto length = static_cast<USHORT>(text.size() * 2);
        put<USHORT>(record + offsetof(UNICODE_STRING, Length), length);
        put<USHORT>(record + offsetof(UNICODE_STRING, MaximumLength),
                    static_cast<USHORT>(length + 2));
        // Buffer is a pointer in the structure; here its 8 bytes carry the offset from the block's
        // start instead.
        put<std::uint64_t>(record + offsetof(UNICODE_STRING, Buffer), at);
        putText(at, text);
    }

    // Moves the block out, so this is the writer's last call.
    SecretBytes take() { return std::move(block_); }

private:
    SecretBytes block_;
};

// The password protected for this machine, without its terminator.
std::u16string protectedText(const std::u16string& clear)
{
    // CredProtectW takes its input through a non-const pointer, so it works on a copy, which is
    // wiped before the function returns or reports a failed call.
    std::u16string input = clear;
    DWORD needed = 0;
    CRED_PROTECTION_TYPE type = CredUnprotected;
    const auto length = static_cast<DWORD>(input.size() + 1);
    // This call has no output buffer and is meant to fail with ERROR_INSUFFICIENT_BUFFER, leaving
    // the size in `needed`. Success or another error gives no size to go on with.
    if (CredProtectW(FALSE, input.data(), length, nullptr, &needed, &type) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
        wipeText(input);
        throw RemotePackingError("CredProtectW did not measure the protected password");
    }
    std::u16string output(needed, u'\0');
    const BOOL made = CredProtectW(FALSE, input.data(), length, output.data(), &needed, &type);
    // Read before wipeText, so that nothing done there can replace the error.
    const DWORD error = GetLastError();
    wipeText(input);
    if (!made)
        throw RemotePackingError("CredProtectW failed with error " + std::to_string(error));
    // `needed` counts the terminator too; the text is cut at its first NUL.
    output.resize(std::char_traits<char16_t>::length(output.c_str()));
    return output;
}

// Places the three texts back to back behind the fixed structure. With the 64-byte head, domain
// "AB" starts at 64, user "bob" at 68 and the password at 74. The password is a parameter so that
// the limit applies to the text really packed, which for the protected kind is the protected form.
SecretBytes interactive(const RemoteLogon& logon, const std::u16string& password)
{
    checkLength(logon.domain, "domain");
    checkLength(logon.user, "user name");
    checkLength(password, "password");
    const std::size_t head = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON);
    const std::size_t domainAt = head;
    const std::size_t userAt = domainAt + logon.domain.size() * 2;
    const std::size_t passwordAt = userAt + logon.user.size() * 2;
    BlockWriter block(passwordAt + password.size() * 2);
    // Offsets within KERB_INTERACTIVE_LOGON hold for the whole block because that structure is the
    // first member of the unlock structure.
    block.put<std::uint32_t>(offsetof(KERB_INTERACTIVE_LOGON, MessageType), KerbInteractiveLogon);
    block.putString(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName), domainAt, logon.domain);
    block.putString(offsetof(KERB_INTERACTIVE_LOGON, UserName), userAt, logon.user);
    block.putString(offsetof(KERB_INTERACTIVE_LOGON, Password), passwordAt, password);
    return block.take();  // LogonId stays 0
}

SecretBytes certificate(const RemoteLogon& logon, bool withCspInformation)
{
    checkLength(logon.password, "PIN");
    const std::size_t head = sizeof(KERB_CERTIFICATE_LOGON);
    // The CSP information starts here, so the PIN's end is rounded up to keep it aligned: after
    // the 72-byte head a 4-character PIN ends at 80 and stays there, a 5-character one ends at 82
    // and gives 88.
    const std::size_t pinEnd = roundUp8(head + logon.password.size() * 2);

    std::u16string names;
    ULONG offsets[4] = {};
    if (withCspInformation) {
        // The order must match the four offset fields written below.
        const std::u16string* parts[] = {&logon.card, &logon.reader, &logon.container,
                                         &logon.csp};
        for (int i = 0; i < 4; ++i) {
            // Offsets count characters, not bytes, from bBuffer. Card "A", reader "RD" and
            // container "K" give 0, 2, 5 and 7 for the CSP. An empty name still takes its NUL, so
            // its offset leads to an empty string.
            offsets[i] = static_cast<ULONG>(names.size());
            names += *parts[i];
            names.push_back(u'\0');
        }
    }
    const std::size_t nameBytes = names.size() * 2;
    const std::size_t headBytes = offsetof(KERB_SMARTCARD_CSP_INFO, bBuffer);
    const std::size_t cspLength = withCspInformation ? roundUp8(headBytes + nameBytes) : 0;
    // Both length fields that receive this value are 32 bits wide.
    if (cspLength > 0xFFFFFFFFu) throw RemotePackingError("the CSP names are too long");

    BlockWriter block(pinEnd + cspLength);
    block.put<std::uint32_t>(offsetof(KERB_CERTIFICATE_LOGON, MessageType), KerbCertificateLogon);
    // The domain and user name come from the card: empty (0, 0), pointing at the texts' start.
    constexpr std::size_t buffer = offsetof(UNICODE_STRING, Buffer);
    block.put<std::uint64_t>(offsetof(KERB_CERTIFICATE_LOGON, DomainName) + buffer, head);
    block.put<std::uint64_t>(offsetof(KERB_CERTIFICATE_LOGON, UserName) + buffer, head);
    block.putString(offsetof(KERB_CERTIFICATE_LOGON, Pin), head, logon.password);
    // CspDataLength and CspData keep the 0 of the fresh block.
    if (!withCspInformation) return block.take();

    block.put<ULONG>(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength),
                     static_cast<ULONG>(cspLength));
    block.put<std::uint64_t>(offsetof(KERB_CERTIFICATE_LOGON, CspData), pinEnd);
    block.put<DWORD>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, dwCspInfoLen),
                     static_cast<DWORD>(cspLength));
    block.put<DWORD>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, MessageType), 1);
    block.put<DWORD>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, KeySpec), AT_KEYEXCHANGE);
    block.put<ULONG>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, nCardNameOffset), offsets[0]);
    block.put<ULONG>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, nReaderNameOffset), offsets[1]);
    block.put<ULONG>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, nContainerNameOffset),
                     offsets[2]);
    block.put<ULONG>(pinEnd + offsetof(KERB_SMARTCARD_CSP_INFO, nCSPNameOffset), offsets[3]);
    block.putText(pinEnd + headBytes, names);
    return block.take();
}

}  // namespace

// Wipes the password of this object only. As the destructor is declared, the struct has no
// implicit move: moving from a logon copies it, and the source keeps its password until it is
// destroyed itself.
RemoteLogon::~RemoteLogon()
{
    wipeText(password);
}

std::string remoteLogonKindText(RemoteLogonKind kind)
{
    switch (kind) {
    case RemoteLogonKind::Interactive: return "interactive";
    case RemoteLogonKind::InteractiveProtected: return "interactive-protected";
    case RemoteLogonKind::Certificate: return "certificate";
    case RemoteLogonKind::CertificatePin: return "certificate-pin";
    case RemoteLogonKind::Bytes: return "bytes";
    }
    return "?";
}

SecretBytes packRemoteLogon(const RemoteLogon& logon)
{
    switch (logon.kind) {
    case RemoteLogonKind::Interactive:
        return interactive(logon, logon.password);
    case RemoteLogonKind::InteractiveProtected: {
        std::u16string protectedPassword = protectedText(logon.password);
        SecretBytes block = interactive(logon, protectedPassword);
        // The block now holds its own copy of the protected text.
        wipeText(protectedPassword);
        return block;
    }
    case RemoteLogonKind::Certificate:
        return certificate(logon, true);
    case RemoteLogonKind::CertificatePin:
        return certificate(logon, false);
    case RemoteLogonKind::Bytes:
        return logon.bytes;
    }
    return {};
}

}  // namespace qvlogonui
