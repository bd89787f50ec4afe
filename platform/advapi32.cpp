/*
 * Simulates a small part of the Windows security API with in-process state and ordinary file
 * metadata. SIDs and access list texts are parsed strictly, and descriptors are built as single
 * LocalAlloc blocks that the control and owner functions later read through a common header. Owner
 * queries go from a wide path to recorded owners first and to the file system second, and the
 * resulting SID text is turned into bytes for the descriptor. The recorded directories and owners
 * are shared by all threads, under one mutex and with normalized paths as keys. Callers must pass
 * descriptors through the magic check before using the raw accessors, which do no checking
 * themselves.
 */
#include "platform/advapi32.h"

#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/security_state.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

constexpr std::uint32_t kDescriptorMagic = 0x44535651;  // "QVSD"

// Layout of the descriptors this stand-in hands out; the access list text and the owner SID
// follow the header.
struct DescriptorHeader {
    // First in the block, so that a descriptor can be recognized before any other field is relied
    // on.
    std::uint32_t magic;
    SECURITY_DESCRIPTOR_CONTROL control;
    std::uint16_t reserved;
    // Offsets count bytes from the start of the block; no pointers are stored.
    std::uint32_t sddlOffset;
    std::uint32_t ownerOffset;  // 0: no owner
};

// Both maps are read and written only with the mutex held. An entry in `owners` takes precedence
// over the owner kept in a directory record.
struct SecurityState {
    std::mutex mutex;
    std::map<std::string, DirectoryRecord> directories;
    std::map<std::string, std::string> owners;
};

// The function-local static is built on first use, so the maps exist even when another static
// initializer gets here first.
SecurityState& security()
{
    static SecurityState state;
    return state;
}

// The callback empties both maps under one lock, so no reader sees directories cleared while the
// owner overrides are still there.
const ResetHook resetSecurity([] {
    auto& s = security();
    std::lock_guard lock(s.mutex);
    s.directories.clear();
    s.owners.clear();
});

DescriptorHeader* header(PSECURITY_DESCRIPTOR descriptor)
{
    return static_cast<DescriptorHeader*>(descriptor);
}

}  // namespace

// Turns decimal SID text into its binary form, or nothing if the text is malformed. "S-1-5-18"
// gives the parts 5 and 18, hence 8 + 4 = 12 bytes: revision 1, count 1, six authority bytes
// ending in 5, then 18 as a 32-bit number.
std::optional<std::vector<std::uint8_t>> parseSid(const std::string& text)
{
    if (text.rfind("S-1-", 0) != 0) return std::nullopt;
    std::vector<std::uint64_t> parts;
    std::size_t at = 4;
    // `<=` lets a trailing dash reach the empty-part check: for "S-1-5-", `at` becomes 6, equal to
    // the size, and the text is refused. Without the dash, `at` ends one past the size and the
    // loop stops.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('-', at), text.size());
        if (end == at) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // The limit is the 48 bits of the authority field. Testing after each digit also keeps
            // the 64-bit multiplication from overflowing, however long the number is.
            if (value > 0xFFFFFFFFFFFFull) return std::nullopt;
        }
        parts.push_back(value);
        at = end + 1;
    }
    // One authority plus at most 15 sub-authorities, the same maximum that IsValidSid accepts.
    if (parts.empty() || parts.size() > 16) return std::nullopt;
    std::vector<std::uint8_t> sid(8 + 4 * (parts.size() - 1));
    sid[0] = 1;
    sid[1] = static_cast<std::uint8_t>(parts.size() - 1);
    // The authority is stored with its highest byte first, so authority 5 lands in sid[7]; the
    // sub-authorities below are copied in the machine's own byte order.
    for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<std::uint8_t>(parts[0] >> (8 * (5 - i)));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // The digit loop allows 48 bits, which only the authority may use; a sub-authority has 32.
        if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
        const auto value = static_cast<std::uint32_t>(parts[i]);
        std::memcpy(&sid[8 + 4 * (i - 1)], &value, 4);
    }
    return sid;
}

// The inverse of parseSid. It reads as many sub-authorities as the header claims, so the SID must
// have been validated first, as IsWellKnownSid does.
std::string sidToString(const SID* sid)
{
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid->IdentifierAuthority.Value[i];
    std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
    // The struct declares one sub-authority only, so the later ones are reached through byte
    // offsets from the start.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(sid);
    for (int i = 0; i < sid->SubAuthorityCount; ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + 8 + 4 * i, 4);
        text += "-" + std::to_string(value);
    }
    return text;
}

// Packs header, terminated text and optional owner SID into one block, which a single LocalFree
// releases. Returns null when the allocation fails.
PSECURITY_DESCRIPTOR makeDescriptor(const std::string& sddl, SECURITY_DESCRIPTOR_CONTROL control,
                                    const std::vector<std::uint8_t>& owner)
{
    const std::size_t sddlOffset = sizeof(DescriptorHeader);
    // Leaves room for the terminator and rounds up to a multiple of 4, for the SID's 32-bit
    // fields. With the 16-byte header, a 5-character text ends at 22 and the owner starts at 24.
    const std::size_t ownerOffset = (sddlOffset + sddl.size() + 1 + 3) & ~std::size_t{3};
    void* memory = LocalAlloc(LPTR, ownerOffset + owner.size());
    if (memory == nullptr) return nullptr;
    auto* h = header(memory);
    h->magic = kDescriptorMagic;
    h->control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(control | SE_SELF_RELATIVE);
    h->sddlOffset = static_cast<std::uint32_t>(sddlOffset);
    // 0 can mean "no owner" because a real owner always lies behind the header.
    h->ownerOffset = owner.empty() ? 0 : static_cast<std::uint32_t>(ownerOffset);
    std::memcpy(static_cast<char*>(memory) + sddlOffset, sddl.c_str(), sddl.size() + 1);
    if (!owner.empty())
        std::memcpy(static_cast<char*>(memory) + ownerOffset, owner.data(), owner.size());
    return memory;
}

// Reads the magic through any non-null pointer, so the pointer must refer to readable memory of at
// least that size.
bool isDescriptor(PSECURITY_DESCRIPTOR descriptor)
{
    return descriptor != nullptr && header(descriptor)->magic == kDescriptorMagic;
}

// Copies the text up to the terminator that makeDescriptor stored. The descriptor must already
// have passed isDescriptor.
std::string descriptorSddl(PSECURITY_DESCRIPTOR descriptor)
{
    return static_cast<const char*>(descriptor) + header(descriptor)->sddlOffset;
}

SECURITY_DESCRIPTOR_CONTROL descriptorControl(PSECURITY_DESCRIPTOR descriptor)
{
    return header(descriptor)->control;
}

void setDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL control)
{
    header(descriptor)->control = control;
}

// The result points into the descriptor's block and is valid only until that block is freed.
PSID descriptorOwner(PSECURITY_DESCRIPTOR descriptor)
{
    const std::uint32_t offset = header(descriptor)->ownerOffset;
    return offset == 0 ? nullptr : static_cast<char*>(descriptor) + offset;
}

// A later record for the same normalized path replaces the earlier one.
void recordDirectory(const std::string& path, const std::string& sddl,
                     SECURITY_DESCRIPTOR_CONTROL control, const std::string& owner)
{
    auto& s = security();
    std::lock_guard lock(s.mutex);
    s.directories[normalizePath(path)] = DirectoryRecord{sddl, control, owner};
}

// Looks for an explicitly set owner first, then for the owner recorded with the directory. Nothing
// means that the caller must find the owner elsewhere.
std::optional<std::string> ownerOverride(const std::string& path)
{
    auto& s = security();
    std::lock_guard lock(s.mutex);
    const std::string key = normalizePath(path);
    if (auto it = s.owners.find(key); it != s.owners.end()) return it->second;
    if (auto it = s.directories.find(key); it != s.directories.end()) return it->second.ownerSid;
    return std::nullopt;
}

}  // namespace qvsim::detail

namespace qvsim {

// Hands out a copy, so the caller can use the record after the lock is released.
std::optional<DirectoryRecord> createdDirectory(const std::string& path)
{
    auto& s = detail::security();
    std::lock_guard lock(s.mutex);
    auto it = s.directories.find(detail::normalizePath(path));
    if (it == s.directories.end()) return std::nullopt;
    return it->second;
}

// The text is stored unchecked; a malformed SID only shows up later, as ERROR_INVALID_SID from
// GetNamedSecurityInfoW. The path need not exist, since overrides are consulted before the file
// system.
void setFileOwner(const std::string& path, const std::string& sid)
{
    auto& s = detail::security();
    std::lock_guard lock(s.mutex);
    s.owners[detail::normalizePath(path)] = sid;
}

}  // namespace qvsim

namespace {

using namespace qvsim::detail;

// Abbreviations are only recognized here, not translated to their SIDs; any other text must parse
// as a full numeric SID.
bool isSddlSid(const std::string& sid)
{
    static const char* const kAbbreviations[] = {"SY", "BA", "CO", "CG", "WD", "AU", "BU",
                                                 "LS", "NS", "IU", "NU", "SU", "OW", "AC"};
    for (const char* a : kAbbreviations)
        if (sid == a) return true;
    return parseSid(sid).has_value();
}

// Checks the access list text and works out the control bits it asks for.
bool parseSddl(const std::string& sddl, SECURITY_DESCRIPTOR_CONTROL& control)
{
    control = 0;
    std::size_t at = 0;
    if (sddl.empty()) return false;
    while (at < sddl.size()) {
        if (at + 2 > sddl.size() || sddl[at + 1] != ':') return false;
        const char part = sddl[at];
        at += 2;
        if (part == 'O' || part == 'G') {
            // An owner or group SID has no end mark, so it ends one character before the next
            // colon, where the next section's letter stands. In "O:SYG:BA" that colon is at 5, so
            // the SID is characters 2 and 3, "SY".
            const std::size_t end = std::min(sddl.find(':', at), sddl.size());
            const std::size_t sidEnd = end == sddl.size() ? end : end - 1;
            if (!isSddlSid(sddl.substr(at, sidEnd - at))) return false;
            at = sidEnd;
            continue;
        }
        if (part != 'D' && part != 'S') return false;
        if (part == 'D') control |= SE_DACL_PRESENT;
        if (part == 'S') control |= SE_SACL_PRESENT;
        const std::size_t flagsEnd = std::min(sddl.find('(', at), sddl.size());
        std::string flags = sddl.substr(at, flagsEnd - at);
        // Flags may follow one another without separators. "D:PAI(A;OICI;FA;;;SY)" sets present,
        // protected and auto-inherited: 0x0004 + 0x1000 + 0x0400 = 0x1404.
        for (std::size_t i = 0; i < flags.size();) {
            if (flags.compare(i, 2, "AI") == 0) {
                control |= part == 'D' ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
                i += 2;
            } else if (flags.compare(i, 2, "AR") == 0) {
                control |= part == 'D' ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
                i += 2;
            } else if (flags[i] == 'P') {
                control |= part == 'D' ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
                ++i;
            } else {
                return false;
            }
        }
        at = flagsEnd;
        while (at < sddl.size() && sddl[at] == '(') {
            const std::size_t close = sddl.find(')', at);
            if (close == std::string::npos) return false;
            const std::string ace = sddl.substr(at + 1, close - at - 1);
            std::vector<std::string> fields;
            // Empty fields are kept, because position gives a field its meaning: "A;OICI;FA;;;SY"
            // yields six fields, the fourth and fifth empty.
            for (std::size_t s = 0;;) {
                const std::size_t semi = ace.find(';', s);
                fields.push_back(ace.substr(s, semi - s));
                if (semi == std::string::npos) break;
                s = semi + 1;
            }
            // Only allow and deny entries with some rights and a recognizable SID pass. The
            // contents of the inheritance flags, the rights and the two fields after them are not
            // examined.
            if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") ||
                fields[2].empty() || !isSddlSid(fields[5]))
                return false;
            at = close + 1;
        }
    }
    return true;
}

// The present and self-relative bits are left out: they describe what the block contains and how
// it is laid out, which changing a flag cannot alter.
constexpr SECURITY_DESCRIPTOR_CONTROL kSettableControlBits =
    SE_DACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED |
    SE_SACL_AUTO_INHERITED | SE_DACL_PROTECTED | SE_SACL_PROTECTED | SE_RM_CONTROL_VALID;

// The owner of a file: an override or a record of the stand-in, else the real owner.
std::optional<std::string> fileOwner(const std::string& path)
{
    if (auto owner = ownerOverride(path)) return owner;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    // Root is presented as LocalSystem. Any other user id becomes the last sub-authority of a
    // fixed prefix, so uid 1000 gives "S-1-5-21-1000-1000-1000-1000", which parseSid accepts.
    if (st.st_uid == 0) return std::string("S-1-5-18");
    return "S-1-5-21-1000-1000-1000-" + std::to_string(st.st_uid);
}

}  // namespace

extern "C" {

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* descriptorSize)
{
    // A failure supplied by takeFailure wins over everything else, even invalid arguments, and
    // leaves the output untouched.
    if (auto error = qvsim::takeFailure("ConvertStringSecurityDescriptorToSecurityDescriptorA")) {
        SetLastError(*error);
        return FALSE;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    if (sddl == nullptr || descriptor == nullptr || revision != SDDL_REVISION_1 ||
        !parseSddl(sddl, control)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *descriptor = makeDescriptor(sddl, control, {});
    if (*descriptor == nullptr) return FALSE;
    if (descriptorSize != nullptr) *descriptorSize = static_cast<ULONG>(std::strlen(sddl) + 24);
    return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet)
{
    if (auto error = qvsim::takeFailure("SetSecurityDescriptorControl")) {
        SetLastError(*error);
        return FALSE;
    }
    if (!isDescriptor(descriptor) || (bitsOfInterest & ~kSettableControlBits) != 0 ||
        (bitsToSet & ~kSettableControlBits) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Bits outside `bitsOfInterest` keep their value; those inside are taken from `bitsToSet`.
    // From 0x8004, interest 0x1000 with the same bit set gives 0x9004, and with 0 to set clears it
    // again.
    const SECURITY_DESCRIPTOR_CONTROL control = descriptorControl(descriptor);
    setDescriptorControl(descriptor,
                         static_cast<SECURITY_DESCRIPTOR_CONTROL>((control & ~bitsOfInterest) |
                                                                  (bitsToSet & bitsOfInterest)));
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision)
{
    if (!isDescriptor(descriptor) || control == nullptr || revision == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *control = descriptorControl(descriptor);
    *revision = SDDL_REVISION_1;
    return TRUE;
}

// Returns its error code directly instead of through SetLastError. Only the owner of a file object
// can be asked for: a request for a group or an access list is refused, not ignored.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
{
    if (auto error = qvsim::takeFailure("GetNamedSecurityInfoW")) return *error;
    if (objectName == nullptr || objectType != SE_FILE_OBJECT || descriptor == nullptr ||
        (securityInfo & ~OWNER_SECURITY_INFORMATION) != 0 || group != nullptr ||
        dacl != nullptr || sacl != nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::string path = qvplatform::toUtf8(objectName);
    const auto ownerText = fileOwner(path);
    if (!ownerText) return ERROR_FILE_NOT_FOUND;
    const auto sid = parseSid(*ownerText);
    if (!sid) return ERROR_INVALID_SID;
    *descriptor = makeDescriptor("", SE_SELF_RELATIVE, *sid);
    if (*descriptor == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    // `owner` is optional; the descriptor carries the SID either way.
    if (owner != nullptr) *owner = descriptorOwner(*descriptor);
    return ERROR_SUCCESS;
}

// Checks the revision and the count only. The count limit matters because GetLengthSid and
// sidToString derive from it how far the SID extends.
BOOL IsValidSid(PSID sid)
{
    const auto* s = static_cast<const SID*>(sid);
    return s != nullptr && s->Revision == 1 && s->SubAuthorityCount <= 15;
}

// One sub-authority gives 12 bytes and 15 give 68, which is SECURITY_MAX_SID_SIZE. An invalid SID
// gives 0.
DWORD GetLengthSid(PSID sid)
{
    return IsValidSid(sid) ? 8 + 4 * static_cast<const SID*>(sid)->SubAuthorityCount : 0;
}

// Compares the whole text form, so a SID that merely begins with the same parts does not match.
// Types other than the two handled give FALSE.
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type)
{
    if (!IsValidSid(sid)) return FALSE;
    const std::string text = sidToString(static_cast<const SID*>(sid));
    switch (type) {
    case WinLocalSystemSid: return text == "S-1-5-18";
    case WinBuiltinAdministratorsSid: return text == "S-1-5-32-544";
    }
    return FALSE;
}

// Searches the table for an exact status; one that is not listed gives ERROR_MR_MID_NOT_FOUND.
// Several statuses may share an error, as 0xC000006A and 0xC000006D both give 1326, so the mapping
// cannot be reversed.
ULONG LsaNtStatusToWinError(NTSTATUS status)
{
    struct Mapping {
        std::uint32_t status;
        ULONG error;
    };
    static constexpr Mapping kMappings[] = {
        {0x00000000, 0},    {0xC0000001, 31},   {0xC0000002, 1},    {0xC0000005, 998},
        {0xC0000008, 6},    {0xC000000D, 87},   {0xC0000017, 8},    {0xC0000022, 5},
        {0xC0000023, 122},  {0xC0000034, 2},    {0xC000003A, 3},    {0xC0000064, 1317},
        {0xC000006A, 1326}, {0xC000006D, 1326}, {0xC000006E, 1327}, {0xC000006F, 1328},
        {0xC0000070, 1329}, {0xC0000071, 1330}, {0xC0000072, 1331}, {0xC0000073, 1332},
        {0xC0000078, 1337}, {0xC000009A, 1450}, {0xC00000BB, 50},   {0xC0000193, 1793},
        {0xC0000224, 1907}, {0xC0000234, 1909}, {0xC000006C, 1325}, {0xC00000FE, 1364},
        {0xC000030C, 1938}, {0xC0000380, 0x8010006B}, {0xC0000381, 0x8010006C},
        {0xC0000383, 0x8010000C},
    };
    // The status is compared as unsigned because failure codes such as 0xC0000022 are negative as
    // NTSTATUS, while the table holds them as 32-bit unsigned values.
    for (const auto& m : kMappings)
        if (m.status == static_cast<std::uint32_t>(status)) return m.error;
    return ERROR_MR_MID_NOT_FOUND;
}
}
