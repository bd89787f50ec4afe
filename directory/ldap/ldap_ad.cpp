/*
 * Looks up one user, by UPN, in the Global Catalog and reads either the user's groups or the
 * password expiry time. connect must come first: it creates the session, sets its options and
 * opens the connection. Each query then binds, searches with a filter built from the UPN and
 * insists on exactly one entry before reading its attribute. The connection handle and the
 * time-out are shared by these steps. Failures raise LdapADException, while a missing attribute is
 * a normal answer: no groups, or 0.
 */
#include "directory/ldap/ldap_ad.h"

#include <string>
#include <string_view>

#include "directory/ldap/ldap_ad_exception.h"
#include "directory/ldap/member_of_group.h"
#include "platform/winldap.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "runtime/tile_lock_check.h"

namespace nc::ad {
namespace {

// Characters that would change the meaning of the search filter; a UPN holding one is refused
// rather than escaped.
constexpr std::u16string_view kUnsafeCharacters = u"\\%&*+/=?{}|<>();:,[]\"";

// The LDAP library keeps this value per thread and later calls may replace it, so it must be read
// right after the call that failed.
std::int32_t lastLdapError() { return static_cast<std::int32_t>(LdapGetLastError()); }

std::string utf8(const std::u16string& text) { return wideToUtf8(text); }

// The length is found by looking for the closing NUL, so `text` must not be null.
std::string utf8(const WCHAR* text)
{
    const std::u16string_view view(text);
    return wideToUtf8(view.data(), static_cast<std::int32_t>(view.size()));
}

// A value list of ldap_get_valuesW, released with ldap_value_freeW.
class ValueList {
public:
    explicit ValueList(PWCHAR* values) : values_(values) {}
    ~ValueList()
    {
        if (values_ != nullptr) ldap_value_freeW(values_);
    }
    ValueList(const ValueList&) = delete;
    ValueList& operator=(const ValueList&) = delete;

    PWCHAR* get() const noexcept { return values_; }
    // A null list counts as empty, so one test for 0 covers both a failed read and an absent
    // attribute.
    std::uint32_t count() const { return values_ != nullptr ? ldap_count_valuesW(values_) : 0; }

private:
    PWCHAR* values_;
};

}  // namespace

LdapADException::LdapADException(std::int32_t code, const std::string& text)
    : Exception(code, "LDAP AD", text)
{
}

// A search result message, released with ldap_msgfree whatever way the query ends.
class LdapAD::SearchResult {
public:
    SearchResult() = default;
    ~SearchResult()
    {
        if (message_ != nullptr) ldap_msgfree(message_);
    }
    // The source is left without a message, so the message is freed once when a result is handed
    // from one owner to another.
    SearchResult(SearchResult&& other) noexcept : message_(other.message_)
    {
        other.message_ = nullptr;
    }
    SearchResult(const SearchResult&) = delete;
    SearchResult& operator=(const SearchResult&) = delete;
    SearchResult& operator=(SearchResult&&) = delete;

    // Lets the search write straight into the owner, so a message delivered along with an error
    // status is freed as well. To be used only while no message is held, since the old pointer
    // would be overwritten without being freed.
    LDAPMessage** out() noexcept { return &message_; }
    LDAPMessage* get() const noexcept { return message_; }

private:
    LDAPMessage* message_ = nullptr;
};

// Only converts and stores the values; nothing reaches the network before connect.
LdapAD::LdapAD(const std::string& userUpn, const std::string& server, std::int32_t timeoutSeconds)
    : userUpn_(utf8ToWide(userUpn)), server_(utf8ToWide(server)), timeout_(timeoutSeconds)
{
}

LdapAD::~LdapAD()
{
    if (connection_ != nullptr) ldap_unbind(connection_);
}

void LdapAD::connect()
{
    checkNoTileLockHeld("LDAP connection");
    // Creates the session handle without contacting the server, which leaves room to set the
    // options before ldap_connect opens the connection.
    connection_ = ldap_initW(server_.data(), LDAP_GC_PORT);
    if (connection_ == nullptr) throw LdapADException(lastLdapError(), "Error on ldap init connection");

    // If an option is refused, the exception leaves the handle in connection_, and the destructor
    // unbinds it.
    _setSessionOptions();

    logging::debug("Setting connect timeout: ", timeout_, " seconds");
    l_timeval timeout{timeout_, 0};
    const ULONG result = ldap_connect(connection_, &timeout);
    logging::debug("Connect finish");
    if (result != LDAP_SUCCESS) {
        // Saved before ldap_unbind, which may change the last error. Clearing connection_
        // afterwards keeps the destructor from unbinding a second time and makes a later _bind
        // report that there is no connection.
        const std::int32_t code = lastLdapError();
        ldap_unbind(connection_);
        connection_ = nullptr;
        throw LdapADException(code, "Error connecting with ldap, error returned: " +
                                        std::to_string(result));
    }
}

void LdapAD::_setSessionOptions()
{
    // The numeric options are passed by address, whereas the encryption switch is passed as the
    // constant LDAP_OPT_ON itself; hence the untyped pointer.
    auto set = [this](int option, const void* value, const char* text) {
        if (ldap_set_option(connection_, option, value) != LDAP_SUCCESS)
            throw LdapADException(lastLdapError(), text);
    };
    const ULONG version = LDAP_VERSION3;
    // Two entries at most: enough to see that a UPN matches a second user.
    const ULONG sizeLimit = 2;
    // The one time-out, in seconds, bounds both a search and the sending of a request.
    const ULONG timeLimit = static_cast<ULONG>(timeout_);
    set(LDAP_OPT_PROTOCOL_VERSION, &version, "Failed on ldap_set_option protocol version");
    set(LDAP_OPT_SIZELIMIT, &sizeLimit, "Failed on ldap_set_option size limit");
    set(LDAP_OPT_ENCRYPT, LDAP_OPT_ON, "Failed on ldap_set_option encrypt");
    logging::debug("Setting session options timeout: ", timeout_, " seconds");
    set(LDAP_OPT_TIMELIMIT, &timeLimit, "Failed on ldap_set_option time limit");
    set(LDAP_OPT_SEND_TIMEOUT, &timeLimit, "Failed on ldap_set_option send timeout");
}

// Called at the start of each query and not by connect, so a successful connect says nothing about
// whether the account is accepted.
void LdapAD::_bind()
{
    if (connection_ == nullptr)
        throw LdapADException(err::GENERIC_ERROR, "Error, ldap is not connected");
    const logging::ScopeTrace trace(logging::DEBUG, "LDAP binding");
    // No DN and no credentials: the calling account, which is the computer's.
    const ULONG result = ldap_bind_sW(connection_, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
    if (result != LDAP_SUCCESS)
        throw LdapADException(lastLdapError(), "Error binding ldap credentials, error returned: " +
                                                   std::to_string(result));
}

std::u16string LdapAD::_userFilter() const
{
    // Checked before the escaping below, whose own backslash is among the refused characters.
    if (userUpn_.find_first_of(kUnsafeCharacters) != std::u16string::npos)
        throw LdapADException(err::GENERIC_ERROR,
                              "Error, unsafe user input '" + utf8(userUpn_) + "'");
    std::u16string escaped;
    for (const char16_t c : userUpn_) {
        if (c == u'#')
            escaped += u"\\23";
        else
            escaped += c;
    }
    return u"(&(objectClass=user)(objectCategory=person)(userPrincipalName=" + escaped + u"))";
}

LdapAD::SearchResult LdapAD::_searchUser(const std::u16string& attribute)
{
    checkNoTileLockHeld("LDAP query");
    std::u16string filter = _userFilter();
    logging::debug("Setting request timeout: ", timeout_, " seconds");
    // The LDAP call takes pointers to writable text, so the filter and the attribute name are
    // local copies. The null after the name ends the attribute list.
    std::u16string name = attribute;
    PWCHAR attributes[] = {name.data(), nullptr};
    l_timeval timeout{timeout_, 0};
    SearchResult result;
    // No base: the whole forest, through the Global Catalog.
    const ULONG status = ldap_search_stW(connection_, nullptr, LDAP_SCOPE_SUBTREE, filter.data(),
                                         attributes, 0, &timeout, result.out());
    // With the size limit of 2, a third match makes the search end with a size-limit error and
    // stop here. Two matches come through and are refused by the caller's count.
    if (status != LDAP_SUCCESS) throw LdapADException(lastLdapError(), "Failed on ldap_search_s");
    return result;
}

// Groups are added to whatever `groups` already holds. The map is touched only after the bind, the
// search and the count have succeeded, so a failure in those leaves it as it was.
GroupMap& LdapAD::queryUserGroups(GroupMap& groups)
{
    _bind();
    SearchResult result = _searchUser(u"memberOf");
    const std::uint32_t count = _requestUserGroups(result);
    // Zero entries were already refused by _requestUserGroups, so this catches a UPN that matches
    // more than one user.
    if (count != 1)
        throw LdapADException(err::GENERIC_ERROR,
                              "Error on quering ldap user groups, the query have " +
                                  std::to_string(count) + " results for this user");
    _getUserGroups(groups, result);
    return groups;
}

std::uint32_t LdapAD::_requestUserGroups(SearchResult& result)
{
    const std::uint32_t count = ldap_count_entries(connection_, result.get());
    if (count == 0)
        throw LdapADException(err::GENERIC_ERROR, "Failed, ldap_search_s has zero entries");
    logging::debug("LDAP user's query was executed successfully.");
    return count;
}

void LdapAD::_getUserGroups(GroupMap& groups, SearchResult& result)
{
    LDAPMessage* entry = ldap_first_entry(connection_, result.get());
    if (entry == nullptr) throw LdapADException(lastLdapError(), "Failed on ldap_first_entry");

    std::u16string attribute = u"memberOf";
    PWCHAR* list = ldap_get_valuesW(connection_, entry, attribute.data());
    // Taken at once, because the count and the release of the list are LDAP calls too. It is what
    // tells a user without groups from a failed read.
    const std::int32_t error = lastLdapError();
    const ValueList values(list);
    const std::uint32_t count = values.count();
    if (count == 0) {
        if (error == static_cast<std::int32_t>(LDAP_NO_SUCH_ATTRIBUTE)) {
            logging::trace("LDAP return LDAP_NO_SUCH_ATTRIBUTE, user does not belong to any group");
            // The directory leaves out an attribute that has no values, so this is a successful
            // answer and the map stays unchanged.
            return;
        }
        throw LdapADException(error, "Failed on ldap_get_values");
    }

    const std::string serverName = utf8(server_);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A value that is not a DN, or names no group, is passed over.
        if (const auto group = memberOfGroup(utf8(values.get()[i]), serverName))
            groups[group->domain].insert(group->name);
    }
}

// Returns the attribute's number as the directory gives it, without converting it to another unit
// or epoch. Callers cannot tell a stored 0 from a missing attribute.
std::int64_t LdapAD::getUserPasswordExpiredTime()
{
    _bind();
    SearchResult result = _searchUser(u"msDS-UserPasswordExpiryTimeComputed");
    const std::uint32_t count = ldap_count_entries(connection_, result.get());
    if (count == 0)
        throw LdapADException(err::GENERIC_ERROR, "Failed, ldap_search_s has zero entries");
    logging::trace("LDAP user's query was executed successfully.");
    if (count != 1)
        throw LdapADException(err::GENERIC_ERROR,
                              "Error on quering ldap user's password expiration time, the query "
                              "have " + std::to_string(count) + " results for this user");

    LDAPMessage* entry = ldap_first_entry(connection_, result.get());
    if (entry == nullptr) throw LdapADException(lastLdapError(), "Failed on ldap_first_entry");

    std::u16string attribute = u"msDS-UserPasswordExpiryTimeComputed";
    PWCHAR* list = ldap_get_valuesW(connection_, entry, attribute.data());
    // Kept for the same reason as in _getUserGroups: it separates an absent attribute, answered
    // with 0, from a read that failed, which throws.
    const std::int32_t error = lastLdapError();
    const ValueList values(list);
    const std::uint32_t valueCount = values.count();
    if (valueCount == 0) {
        if (error == static_cast<std::int32_t>(LDAP_NO_SUCH_ATTRIBUTE)) {
            logging::trace(
                "LDAP return LDAP_NO_SUCH_ATTRIBUTE, no expire time attribute for user password");
            return 0;
        }
        throw LdapADException(error, "Failed on ldap_get_values");
    }
    // `count` is 1 by now, so this accepts exactly one value; two values, for example, give 0.
    if (valueCount != count) return 0;
    // Leading blanks and a sign are taken, and the number ends at the first non-digit; no digit
    // at all, or a number beyond 64 bits, raises the standard conversion's error.
    return std::stoll(utf8(values.get()[0]));
}

}  // namespace nc::ad
