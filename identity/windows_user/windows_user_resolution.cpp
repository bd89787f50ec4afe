// How a kestrov::User completes its names while it is built, and the lookups of names and SIDs
// that need no user. The local user information table comes first, so a user resolved once on
// this computer is found again without asking Windows or the directory; only misses reach them.
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "directory/domain/domain_join.h"
#include "directory/domain/name_translation.h"
#include "identity/windows_user/windows_user.h"
#include "machine/windows/utilities.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ole32.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/strings.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"
#include "storage/data_store.h"
#include "storage/user_info_table.h"
#include "user_records/user/user_name_format.h"

namespace kestrov {
namespace {

using nc::domain::Domain;

// The constant plays two parts: it is the flat domain that marks a cloud account in the two name
// resolvers, and the prefix put before a UPN when Windows is asked for its SID.
constexpr const char* kAzureAD = "AzureAD";

bool contains(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// Turns a failed buffer allocation into the exception type of the other Windows errors. 8 is the
// system's ERROR_NOT_ENOUGH_MEMORY.
[[noreturn]] void throwOutOfMemory()
{
    throw nc::win::WinException(8, "NOT ENOUGH MEMORY", "No enough memory to allocate");
}

// A SID converted from its text, released with LocalFree on every path.
struct LocalSid {
    // Stays null until the conversion succeeds, so the destructor frees nothing after a failed
    // one.
    PSID sid = nullptr;
    ~LocalSid()
    {
        if (sid != nullptr) LocalFree(sid);
    }
};

// The SAM-compatible name of a UPN: the user information table, else the directory. Raises 1046
// "Unable to get user SAM from UPN" when neither knows it.
std::string getUserSAMFromUPN(const std::string& upn)
{
    QV_TRACE(nc::logging::DEBUG, "upn=", upn);
    // Before the table answers: the directory is asked whenever the table does not know the UPN.
    nc::checkNoTileLockHeld("name translation");
    nc::logging::debug("Getting username and domain from internal storage");
    std::string sam;
    // Opening the store is inside the try as well, so a store that cannot be opened counts as a
    // miss and the directory is still asked.
    try {
        nc::DataStore store;
        const auto [domain, name] = nc::UserInfoTable(store).GetDomainAndUsernameByUPN(upn);
        // Both parts are needed: "CORP" and "jdoe" give "CORP\jdoe", while a row with only one of
        // them leaves sam empty and leads on to the directory.
        if (!domain.empty() && !name.empty()) sam = domain + "\\" + name;
    } catch (...) {
        nc::logging::debug("Unable to get upn name from db, trying to get it from network or OS.");
    }
    // Outside the try, so an exception from the translation reaches the caller. The resolvers that
    // call this function catch everything and fall back to another source or to the text they
    // already have.
    if (sam.empty()) sam = nc::domain::TranslateUpnToSamCompatible(upn);
    if (sam.empty()) throw nc::Exception(nc::err::QV_EINVAL, "Unable to get user SAM from UPN");
    return sam;
}

// (UPN, domain, account name) of a SID: the user information table, else Windows (without UPN).
std::tuple<std::string, std::string, std::string> getUserInfoBySid(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "sid=", sid);
    nc::logging::debug("Getting user info from internal storage by sid");
    try {
        nc::DataStore store;
        auto [domain, name, upn] = nc::UserInfoTable(store).GetDomainUsernameAndUpn(sid);
        // The table gives domain, name, UPN, but this function answers UPN, domain, name. Callers
        // unpack by position, and all three values are strings, so the compiler would not notice a
        // swapped order.
        return {upn, domain, name};
    } catch (...) {
        nc::logging::debug("Failed to obtain user information from db, trying to get it from OS");
    }
    // An exception from Windows is not caught here. It ends the construction when it comes through
    // _initBySid, whereas _initAzureADFormats catches it and uses the UPN as the name.
    auto [domain, name] = User::_getUserNameAndDomainBySidFromOS(sid);
    return {std::string(), domain, name};
}

// The SID of the table, else of Windows for `osName`; empty with log lines when neither knows it.
template <typename ReadTable>
std::string sidFromTableOrOS(ReadTable&& readTable, const std::string& osName)
{
    nc::logging::debug("Getting user sid from internal storage");
    std::string sid;
    // Only nc::Exception is treated as a miss. Anything else, such as std::bad_alloc, passes
    // through to the caller; _initSid catches it there.
    try {
        nc::DataStore store;
        nc::UserInfoTable table(store);
        sid = readTable(table);
        nc::logging::debug("SID found: ", sid);
    } catch (const nc::Exception&) {
        nc::logging::debug("User SID not loaded on local cache storage, requesting to the OS");
        sid.clear();
    }
    // An empty answer from the table is a miss just like an exception, so Windows is asked in both
    // cases.
    if (!sid.empty()) return sid;
    try {
        return User::_getUserSidFromOS(osName);
    } catch (const nc::Exception& e) {
        nc::logging::warn("Failed to obtain user information from operative system");
        // The system's text ends with a line break, which would split the line.
        nc::logging::debug(nc::strings::rtrim(e.what()), "(status=", e.getCode(), ")");
        return {};
    }
}

std::string utf8(LPCWSTR text)
{
    // The null test has to come first, because the view built below measures the text by reading
    // up to its terminator.
    if (text == nullptr) return {};
    return nc::wideToUtf8(text, static_cast<std::int32_t>(std::u16string_view(text).size()));
}

// A string LogonUI handed out, as UTF-8, freed whatever the call answered.
template <typename Call>
std::string takeCoTaskMemString(Call&& call)
{
    // Starting from null lets the release below be skipped when the call fails without writing a
    // pointer.
    LPWSTR text = nullptr;
    const HRESULT result = call(&text);
    // A failed call gives an empty string and not an exception, so callers cannot tell a failure
    // from an empty value. The text is converted before its memory is released.
    std::string answer = SUCCEEDED(result) ? utf8(text) : std::string();
    if (text != nullptr) CoTaskMemFree(text);
    return answer;
}

std::string getUserSIDFromCPUser(ICredentialProviderUser* user)
{
    QV_TRACE(nc::logging::TRACE);
    if (user == nullptr) throw nc::InvalidArgument("getUserSIDFromCPUser", "user", 1024);
    return takeCoTaskMemString([&](LPWSTR* text) { return user->GetSid(text); });
}

std::string getQualifiedUserNameFromCPUser(ICredentialProviderUser* user)
{
    QV_TRACE(nc::logging::TRACE);
    if (user == nullptr) throw nc::InvalidArgument("getQualifiedUserNameFromCPUser", "user", 1024);
    return takeCoTaskMemString([&](LPWSTR* text) {
        return user->GetStringValue(PKEY_Identity_QualifiedUserName, text);
    });
}

}  // namespace

// ---- Construction steps ---------------------------------------------------------------------------

void User::_initByNameAndDomain(const std::string& typedName, const std::string& domainName)
{
    QV_TRACE(nc::logging::DEBUG, "name=", typedName, ", domain=", domainName);
    if (typedName.empty()) throw nc::InvalidArgument("InitByNameAndDomain", "name", 1024);
    if (domainName.empty()) throw nc::InvalidArgument("InitByNameAndDomain", "domain", 1024);

    if (domainName == kAzureAD) {
        domain = Domain(nc::domain::kFlat, kAzureAD);
        const std::string user = nc::domain::SplitSamCompatibleName(typedName, "").second;
        if (contains(typedName, '@'))
            upn = user;
        else
            name = user;
    } else if (contains(domainName, '.')) {
        // A DNS domain, or "." for this computer. The candidate UPN only finds the SAM name; the
        // UPN itself is completed afterwards.
        const std::string candidate =
            contains(typedName, '@') ? typedName : typedName + "@" + domainName;
        try {
            const auto [flat, user] =
                nc::domain::SplitSamCompatibleName(getUserSAMFromUPN(candidate), "");
            name = user;
            domain = Domain(flat, domainName);
        } catch (...) {
            nc::logging::debug("Unable to get SAM name, using name value as username");
            // Both fields are written again, so nothing half set by the try remains. A typed UPN
            // ends up in the name unchanged, and _initUPNFormat later recognises it by its '@' and
            // takes it as the UPN.
            name = typedName;
            domain = Domain(nc::domain::kDns, domainName);
        }
    } else {
        domain = Domain(nc::domain::kFlat, domainName);
        name = typedName;
    }
    // Has to run last, since it looks the SID up from the name, domain or UPN set above.
    _initSid();
}

void User::_initByName(const std::string& fullUserName, bool useComputerDomain)
{
    QV_TRACE(nc::logging::DEBUG, "full_username=", fullUserName);
    if (fullUserName.empty()) throw nc::InvalidArgument("InitByName", "name", 1024);

    // Each case leaves a domain and at least a name or a UPN behind, which is what _initSid needs
    // after the switch.
    switch (nc::domain::GetUserNameFormat(fullUserName)) {
    case nc::domain::kAzureAD: {
        domain = Domain(nc::domain::kFlat, kAzureAD);
        const std::string user = nc::domain::SplitSamCompatibleName(fullUserName, "").second;
        if (contains(fullUserName, '@'))
            upn = user;
        else
            name = user;
        break;
    }
    case nc::domain::kUpn: {
        upn = fullUserName;
        const std::string dnsDomain = nc::domain::SplitUpnCompatibleName(upn, "").first;
        // Three sources are tried in turn: the SAM name found for the UPN, the account behind a
        // known SID, and finally the typed text itself.
        try {
            const auto [flat, user] = nc::domain::SplitSamCompatibleName(
                getUserSAMFromUPN(upn), nc::domain::GetMachineDomainName(useComputerDomain));
            name = user;
            domain = Domain(flat, dnsDomain);
            // This leaves the whole switch, not just the try, so the fallbacks below run only
            // after an exception.
            break;
        } catch (...) {
            // The SID, when known, or the typed text answers instead.
        }
        // _initSid has not run yet, so a SID present here was supplied from outside this method.
        if (!sid.empty()) {
            nc::logging::debug("Failed to obtain SAM information from UPN, trying to get it from SID");
            try {
                const auto [flat, user] = _getUserNameAndDomainBySidFromOS(sid);
                name = user;
                // The flat name comes from Windows, the DNS name from the typed UPN, so the domain
                // again carries both forms.
                domain = Domain(flat, dnsDomain);
                break;
            } catch (...) {
            }
        }
        nc::logging::warn("Failed to get user SAM information from network, OS or db, creating an "
                          "user just with the input data");
        const auto [typedDomain, user] = nc::domain::SplitUpnCompatibleName(upn, "");
        name = user;
        domain = Domain(contains(typedDomain, '.') ? nc::domain::kDns : nc::domain::kFlat,
                        typedDomain);
        break;
    }
    case nc::domain::kSamCompatible: {
        const auto [flat, user] = nc::domain::SplitSamCompatibleName(fullUserName, "");
        name = user;
        domain = Domain(nc::domain::kFlat, flat);
        break;
    }
    case nc::domain::kPlainName:
        name = fullUserName;
        domain = Domain(nc::domain::kFlat, nc::domain::GetMachineDomainName(useComputerDomain));
        break;
    }
    _initSid();
}

void User::_initSid()
{
    // Keeps a SID that was given to the constructor and saves the lookups.
    if (!sid.empty()) return;
    try {
        // The UPN goes first because the name may be empty at this point: an AzureAD account typed
        // with '@' has only its UPN so far, and a lookup by name would ask for "AzureAD\" with
        // nothing after it.
        sid = upn.empty() ? GetUserSidByNameAndDomain(name, domain.flatName())
                          : GetUserSidByUpn(upn);
    } catch (...) {
        sid.clear();
    }
    // The lookups log why; the user is still built, without SID.
    if (sid.empty()) nc::logging::error("Unable to obtain user sid");
}

void User::_initBySid(const std::string& givenSid)
{
    QV_TRACE(nc::logging::DEBUG, "sid=", givenSid);
    if (givenSid.empty()) throw nc::InvalidArgument("InitBySid", "sid", 1024);
    sid = givenSid;
    // Not guarded: when the table and Windows both fail, the exception leaves this method and ends
    // the construction. The account found may come without a UPN, since Windows does not supply
    // one.
    const auto [foundUpn, domainName, account] = getUserInfoBySid(sid);
    name = account;
    upn = foundUpn;
    domain = Domain(nc::domain::kFlat, domainName);
}

void User::_initUPNFormat()
{
    QV_TRACE(nc::logging::DEBUG);
    if (!upn.empty()) return;
    // A local account has no directory to translate its name, so "jdoe" serves as its own UPN. A
    // name with '@' is already in UPN form.
    if (domain.isLocal() || contains(name, '@')) {
        upn = name;
        return;
    }
    // Before the table answers: the directory is asked whenever the table does not know the user.
    nc::checkNoTileLockHeld("name translation");
    try {
        nc::DataStore store;
        nc::UserInfoTable table(store);
        // The SID is the preferred key because it stays the same when an account is renamed. Only
        // an exception leads on to the directory; an answer that is returned ends the step.
        upn = sid.empty() ? table.GetUserUPN(domain.flatName(), name) : table.GetUserUPN(sid);
        return;
    } catch (...) {
        nc::logging::debug("Unable to get user upn from db, trying to get it from network or OS");
    }
    // Outside the try, so an exception raised by the translation ends the construction.
    upn = nc::domain::TranslateSamToUpnCompatible(GetQualifiedName());
}

void User::_initAzureADFormats()
{
    QV_TRACE(nc::logging::DEBUG);
    // For a local account the name and the UPN stand in for each other, whichever of them is
    // missing, and the data store is not opened.
    if (domain.isLocal()) {
        if (upn.empty()) upn = name;
        if (name.empty()) name = upn;
        return;
    }
    nc::DataStore store;  // a store that cannot be opened ends the construction

    // The four branches are told apart by whether the SID is known and which of name and UPN is
    // missing. With both names present none of them runs. The order matters when both are missing:
    // the branches for a missing name are tested before those for a missing UPN.
    if (!sid.empty() && name.empty()) {
        try {
            name = std::get<2>(getUserInfoBySid(sid));
        } catch (...) {
            nc::logging::debug("Unable to get user nickname from sid");
        }
        if (name.empty()) name = upn;
    } else if (!sid.empty() && upn.empty()) {
        // Here the registry comes before the table. If neither has the UPN it stays empty and the
        // construction goes on.
        upn = util::GetUserAzureUPNFromRegistry(sid, name);
        if (upn.empty()) {
            try {
                upn = nc::UserInfoTable(store).GetUserUPN(sid);
            } catch (...) {
                nc::logging::debug("Unable to get user upn from db using sid");
            }
        }
    } else if (sid.empty() && name.empty()) {
        try {
            // With only a UPN to go by, the SAM name is looked up and its account part taken:
            // "AzureAD\jdoe" gives "jdoe". If that fails, the UPN itself becomes the name.
            name = nc::domain::SplitSamCompatibleName(getUserSAMFromUPN(upn), "").second;
        } catch (...) {
            nc::logging::debug("Unable to get user nickname from upn");
        }
        if (name.empty()) name = upn;
    } else if (sid.empty() && upn.empty()) {
        upn = util::GetUserAzureUPNFromRegistry({}, name);
        if (upn.empty()) {
            try {
                // Without a SID the table is searched by flat domain and name.
                upn = nc::UserInfoTable(store).GetUserUPN(domain.flatName(), name);
            } catch (...) {
                nc::logging::debug("Unable to get user upn from db using sid");
            }
        }
    }
}

// ---- Lookups --------------------------------------------------------------------------------------

std::string User::GetUserSidByNameAndDomain(const std::string& name, const std::string& domainName)
{
    QV_TRACE(nc::logging::DEBUG, "name=", name, ", domain=", domainName);
    std::string domainPart = domainName;
    // The call replaces "." in domainPart with the computer's name, so on a computer called PC01
    // the table is searched for "PC01" and "jdoe" and Windows for "PC01\jdoe". Other domains skip
    // the call because the first test fails.
    if (domainPart == "." && !nc::domain::GetComputerNetbiosName(domainPart)) {
        nc::logging::error("Unable to obtain computer local name, user sid cannot be identified");
        return {};
    }
    return sidFromTableOrOS(
        [&](nc::UserInfoTable& table) { return table.GetUserSid(domainPart, name); },
        domainPart + "\\" + name);
}

std::string User::GetUserSidByUpn(const std::string& upn)
{
    QV_TRACE(nc::logging::DEBUG, "upn=", upn);
    const std::string osName =
        nc::domain::GetDomainJoinType() == nc::domain::kAzure ? std::string(kAzureAD) + "\\" + upn
                                                              : upn;
    // The table is searched by the plain UPN in either case; the prefix is meant for Windows
    // alone.
    return sidFromTableOrOS([&](nc::UserInfoTable& table) { return table.GetUserSid(upn); },
                            osName);
}

std::string User::_getUserSidFromOS(const std::string& qualifiedName)
{
    QV_TRACE(nc::logging::DEBUG, "name=", qualifiedName);
    nc::logging::debug("Getting user sid from operative system");
    const std::u16string accountName = nc::utf8ToWide(
        qualifiedName.data(), static_cast<std::int32_t>(qualifiedName.size()));
    DWORD sidSize = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use{};
    // The first call passes no buffers and only asks for their sizes, so ERROR_INSUFFICIENT_BUFFER
    // is the expected outcome and any other error is raised. A domain account's SID with five
    // sub-authorities needs 8 + 5 * 4 = 28 bytes, and the domain "CORP" needs 5 characters with
    // its terminator.
    if (!LookupAccountNameW(nullptr, accountName.c_str(), nullptr, &sidSize, nullptr,
                            &domainLength, &use)) {
        const DWORD status = GetLastError();
        if (status != ERROR_INSUFFICIENT_BUFFER) nc::win::throwOnError("LookupAccountNameW", status);
    }
    std::vector<BYTE> sidBuffer;
    std::vector<WCHAR> domainBuffer;
    try {
        sidBuffer.assign(sidSize, 0);
        domainBuffer.assign(domainLength, 0);
    } catch (const std::bad_alloc&) {
        throwOutOfMemory();
    }
    // The domain is not used afterwards, but its buffer must be large enough all the same, or the
    // call fails and no SID is delivered.
    if (!LookupAccountNameW(nullptr, accountName.c_str(), sidBuffer.data(), &sidSize,
                            domainBuffer.data(), &domainLength, &use))
        nc::win::throwOnError("LookupAccountNameW", GetLastError());

    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sidBuffer.data(), &text))
        nc::win::throwOnError("ConvertSidToStringSidA", GetLastError());
    // The system allocated the text, so it is copied before LocalFree gives it back.
    std::string sid(text);
    LocalFree(text);
    return sid;
}

std::pair<std::string, std::string> User::_getUserNameAndDomainBySidFromOS(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "sid=", sid);
    LocalSid converted;
    // Text that is not a SID is refused here. From this point on, the holder releases the
    // converted SID on a normal return and on each throw below.
    if (!ConvertStringSidToSidA(sid.c_str(), &converted.sid))
        nc::win::throwOnError("ConvertStringSidToSidA", GetLastError());

    DWORD nameLength = 0;
    DWORD domainLength = 0;
    SID_NAME_USE use{};
    if (!LookupAccountSidA(nullptr, converted.sid, nullptr, &nameLength, nullptr, &domainLength,
                           &use)) {
        const DWORD status = GetLastError();
        if (status != ERROR_INSUFFICIENT_BUFFER) nc::win::throwOnError("LookupAccountSidA", status);
    }
    std::vector<char> nameBuffer;
    std::vector<char> domainBuffer;
    try {
        // One character more than the reported size is reserved, so the buffer is never empty even
        // if the reported length is 0.
        nameBuffer.assign(nameLength + 1, '\0');
        domainBuffer.assign(domainLength + 1, '\0');
    } catch (const std::bad_alloc&) {
        throwOutOfMemory();
    }
    if (!LookupAccountSidA(nullptr, converted.sid, nameBuffer.data(), &nameLength,
                           domainBuffer.data(), &domainLength, &use))
        nc::win::throwOnError("LookupAccountSidA", GetLastError());
    // After a successful call the lengths no longer count the terminator: for "jdoe" the first
    // call reports 5 and the second leaves 4, so the strings are built without a trailing null.
    return {std::string(domainBuffer.data(), domainLength),
            std::string(nameBuffer.data(), nameLength)};
}

std::pair<std::string, std::string> User::GetUserInfoFromCPUser(ICredentialProviderUser* user)
{
    QV_TRACE(nc::logging::TRACE);
    if (user == nullptr) throw nc::InvalidArgument("GetUserInfoFromCPUser", "cp_user", 1024);
    // The two values are read independently, so a failure to get one leaves it empty and the other
    // is still returned.
    std::string sid = getUserSIDFromCPUser(user);
    std::string qualifiedName = getQualifiedUserNameFromCPUser(user);
    return {std::move(qualifiedName), std::move(sid)};
}

}  // namespace kestrov
