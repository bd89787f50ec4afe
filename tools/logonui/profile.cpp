/*
 * Reads a JSON description of a machine and sets up the simulated machine from it. Parsing turns
 * the text into a MachineProfile and refuses unknown, missing or ill-typed members by their path;
 * applying then writes that structure into the simulator's global state and stores the module's
 * configuration. Some checks wait until applying, because they need the machine's accounts:
 * enrolments by account name and the process user are resolved to SIDs only then. Refusals of
 * either stage are reported as ProfileError.
 */
#include "tools/logonui/profile.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/registry.h"
#include "platform/winbio.h"
#include "platform/sim/accounts.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/directory.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/sim/sessions.h"
#include "platform/sim/system_info.h"
#include "storage/configuration_reader.h"
#include "tools/logonui/profile_clocks.h"
#include "tools/logonui/profile_security_keys.h"
#include "tools/logonui/profile_smartcards.h"
#include "tools/qvconf/qvconf.h"

namespace qvlogonui {
namespace {

using json = nlohmann::json;

// Ends a parse with the path of the offending member. Since it never returns, functions such as
// passwordState and biometricFactor can end with a call to it instead of a return, and code after
// a check may rely on what was checked.
[[noreturn]] void refuse(const std::string& member, const std::string& why)
{
    throw ProfileError("profile member \"" + member + "\": " + why);
}

// Refuses members of `object` that are not in `known`.
void onlyKnown(const json& object, const std::string& where, std::initializer_list<const char*> known)
{
    const std::set<std::string> names(known.begin(), known.end());
    // The prefix brings its own dot and is empty at the top level: "session." with an unknown
    // "usr" is reported as "session.usr".
    for (const auto& [name, value] : object.items())
        if (names.count(name) == 0) refuse(where + name, "unknown member");
}

// Finds a member without creating it; null means absent. A member whose value is JSON null is
// present, so the typed readers below refuse it. The pointer refers into the object and holds only
// while that object lives unchanged.
const json* member(const json& object, const char* name)
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Reads a text without judging its content, so an empty one passes; callers that need more test
// for it themselves or use required. The name serves only the refusal's message.
std::string text(const json& value, const std::string& name)
{
    if (!value.is_string()) refuse(name, "a text is expected");
    return value.get<std::string>();
}

// Accepts only JSON's own booleans; 0, 1 and "true" are refused.
bool flag(const json& value, const std::string& name)
{
    if (!value.is_boolean()) refuse(name, "true or false is expected");
    return value.get<bool>();
}

// The JSON parser stores whole numbers without a sign as unsigned, so -1 and 1.0 are both refused
// here. The limit is compared in 64 bits before narrowing: 4294967296 is refused rather than
// wrapped to 0.
std::uint32_t number(const json& value, const std::string& name, std::uint32_t highest)
{
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > highest)
        refuse(name, "a number from 0 to " + std::to_string(highest) + " is expected");
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// Splits a version into exactly three decimal numbers: "10.0.19045" gives 10, 0 and 19045. Signs,
// blanks and numbers beyond 32 bits are refused by from_chars.
ProfileVersion version(const std::string& value)
{
    ProfileVersion parsed;
    std::uint32_t* parts[] = {&parsed.major, &parsed.minor, &parsed.build};
    const char* at = value.data();
    const char* end = at + value.size();
    for (std::size_t i = 0; i < 3; ++i) {
        const auto [stop, error] = std::from_chars(at, end, *parts[i]);
        const char expected = i < 2 ? '.' : '\0';
        if (error != std::errc() || stop == at || (i < 2 ? stop == end || *stop != expected
                                                         : stop != end))
            refuse("os_version", "\"major.minor.build\" is expected, not \"" + value + "\"");
        at = stop + 1;
    }
    return parsed;
}

// "password_state": absent, the password is in order.
ProfilePasswordState passwordState(const json& object, const std::string& where)
{
    const json* value = member(object, "password_state");
    // Leaving the member out is the only way to ask for a normal password; the text "normal" is
    // refused below like any unknown state.
    if (value == nullptr) return ProfilePasswordState::Normal;
    const std::string name = where + ".password_state";
    const std::string state = text(*value, name);
    if (state == "must_change") return ProfilePasswordState::MustChange;
    if (state == "change_required") return ProfilePasswordState::ChangeRequired;
    if (state == "expired") return ProfilePasswordState::Expired;
    refuse(name, "\"must_change\", \"change_required\" or \"expired\" is expected, not \"" +
                     state + "\"");
}

// Translates the profile's password state into the simulator's enumeration. A value outside the
// listed ones falls through to Normal.
qvsim::PasswordState machineState(ProfilePasswordState state)
{
    switch (state) {
    case ProfilePasswordState::MustChange: return qvsim::PasswordState::MustChange;
    case ProfilePasswordState::ChangeRequired: return qvsim::PasswordState::ChangeRequired;
    case ProfilePasswordState::Expired: return qvsim::PasswordState::Expired;
    case ProfilePasswordState::Normal: break;
    }
    return qvsim::PasswordState::Normal;
}

// Reads one entry of "local_accounts". Only the name is needed; a password, enabled flag or state
// left out keeps the default.
ProfileAccount account(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"name", "password", "enabled", "password_state"});
    ProfileAccount parsed;
    const json* name = member(value, "name");
    // The call to text refuses a wrong type before emptiness is tested, so the later get can take
    // the name without a check of its own.
    if (name == nullptr || text(*name, where + ".name").empty())
        refuse(where + ".name", "a name is needed");
    parsed.name = name->get<std::string>();
    if (const json* password = member(value, "password"))
        parsed.password = text(*password, where + ".password");
    if (const json* enabled = member(value, "enabled"))
        parsed.enabled = flag(*enabled, where + ".enabled");
    parsed.passwordState = passwordState(value, where);
    return parsed;
}

// Reads one registry entry, whose "type" decides which JSON form "value" must have and whether the
// data lands in texts or in number. applyProfile picks the matching setter by the same type.
ProfileRegistryValue registryValue(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"key", "name", "type", "value"});
    ProfileRegistryValue parsed;
    // Presence is settled first because operator[] on a constant JSON object must not be used with
    // a key it lacks.
    for (const char* required : {"key", "type", "value"})
        if (member(value, required) == nullptr) refuse(where + "." + required, "missing");
    parsed.key = text(value["key"], where + ".key");
    if (const json* name = member(value, "name")) parsed.name = text(*name, where + ".name");
    const std::string type = text(value["type"], where + ".type");
    const json& data = value["value"];
    const std::string dataName = where + ".value";
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        parsed.type = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
        // Exactly one text is stored for these two types; applyProfile takes it with front() and
        // depends on that.
        parsed.texts = {text(data, dataName)};
    } else if (type == "REG_MULTI_SZ") {
        parsed.type = REG_MULTI_SZ;
        // An empty array is accepted and gives a value with no texts.
        if (!data.is_array()) refuse(dataName, "an array of texts is expected");
        for (const auto& entry : data) parsed.texts.push_back(text(entry, dataName));
    } else if (type == "REG_DWORD") {
        parsed.type = REG_DWORD;
        parsed.number = number(data, dataName, 0xFFFFFFFFu);
    } else {
        refuse(where + ".type", "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ or REG_DWORD is expected");
    }
    return parsed;
}

// Reads an optional array by running one parser over its entries; the element type is whatever
// that parser returns. An absent member gives an empty vector, while any present value that is not
// an array, null included, is refused.
template <class Parse>
auto list(const json& root, const char* name, Parse parse)
{
    std::vector<decltype(parse(json(), std::string()))> parsed;
    const json* value = member(root, name);
    if (value == nullptr) return parsed;
    if (!value->is_array()) refuse(name, "an array is expected");
    // Each entry gets its indexed path, so a fault in the third registry entry is reported under
    // "registry[2]".
    for (std::size_t i = 0; i < value->size(); ++i)
        parsed.push_back(parse((*value)[i], std::string(name) + "[" + std::to_string(i) + "]"));
    return parsed;
}

// Reads one directory endpoint: the host and port, and the URL that setDirectoryEndpoint receives
// with them.
ProfileDirectoryEndpoint directoryEndpoint(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"host", "port", "url"});
    for (const char* required : {"host", "port", "url"})
        if (member(value, required) == nullptr) refuse(where + "." + required, "missing");
    ProfileDirectoryEndpoint parsed;
    parsed.host = text(value["host"], where + ".host");
    if (parsed.host.empty()) refuse(where + ".host", "a host name is needed");
    // The limit of 65535 makes the narrowing to 16 bits lossless.
    parsed.port = static_cast<std::uint16_t>(number(value["port"], where + ".port", 65535));
    parsed.url = text(value["url"], where + ".url");
    // The simulator's own check runs already at parsing, so a refusal can name the entry and
    // member instead of surfacing while the machine is being set up.
    try {
        qvsim::checkDirectoryEndpointUrl(parsed.url);
    } catch (const std::invalid_argument&) {
        refuse(where + ".url", "a loopback ldap:// URL is expected, not \"" + parsed.url + "\"");
    }
    return parsed;
}

// Writes straight into the profile, as its two members are stored there side by side. An empty
// "ca_path" has the same effect as none: configurationDocument then leaves the certificate path
// alone.
void identityServer(const json& value, MachineProfile& profile)
{
    if (!value.is_object()) refuse("identity_server", "an object is expected");
    onlyKnown(value, "identity_server.", {"url", "ca_path"});
    const json* url = member(value, "url");
    if (url == nullptr || text(*url, "identity_server.url").empty())
        refuse("identity_server.url", "a URL is needed");
    profile.identityServerUrl = url->get<std::string>();
    if (const json* ca = member(value, "ca_path"))
        profile.identityServerCa = text(*ca, "identity_server.ca_path");
}

// A member that must be a non-empty text.
std::string required(const json& object, const char* name, const std::string& where)
{
    const json* value = member(object, name);
    const std::string full = where + "." + name;
    // An absent member and an empty one get the same message; a value of the wrong type is refused
    // by text with its own.
    if (value == nullptr || text(*value, full).empty()) refuse(full, "a text is needed");
    return value->get<std::string>();
}

// Absent and empty give the same empty result, so a caller cannot tell them apart.
std::string optionalText(const json& object, const char* name, const std::string& where)
{
    const json* value = member(object, name);
    return value == nullptr ? std::string() : text(*value, where + "." + name);
}

// Reads the machine's own domain or, with withTrusted false, one that it trusts. A trusted domain
// may not have a "trusted" list, so the nesting ends after one level; the list itself is read by
// parseProfile.
ProfileDomain domainOf(const json& value, const std::string& where, bool withTrusted)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    if (withTrusted)
        onlyKnown(value, where + ".", {"flat_name", "dns_name", "unreachable", "trusted"});
    else
        onlyKnown(value, where + ".", {"flat_name", "dns_name", "unreachable"});
    ProfileDomain parsed;
    parsed.flatName = required(value, "flat_name", where);
    parsed.dnsName = required(value, "dns_name", where);
    // The number is the error given for the domain when it cannot be reached. applyProfile treats
    // 0 as reachable.
    if (const json* error = member(value, "unreachable"))
        parsed.unreachable = number(*error, where + ".unreachable", 0xFFFFFFFFu);
    return parsed;
}

ProfileDomainAccount domainAccount(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".",
              {"domain", "name", "upn", "sid", "dn", "password", "password_state"});
    // The values are placed by position, so their order must follow the fields of
    // ProfileDomainAccount. Braces evaluate from left to right: of several faults, the first in
    // this order is reported.
    return {required(value, "domain", where), required(value, "name", where),
            optionalText(value, "upn", where), required(value, "sid", where),
            optionalText(value, "dn", where), optionalText(value, "password", where),
            passwordState(value, where)};
}

ProfileAzureAdAccount azureAdAccount(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"upn", "short_name", "sid", "password", "password_state"});
    // Filled by position as well; here the UPN and the short name are both needed, and only the
    // password and its state may be left out.
    return {required(value, "upn", where), required(value, "short_name", where),
            required(value, "sid", where), optionalText(value, "password", where),
            passwordState(value, where)};
}

// The member names of this object are account names, so there is no list of known members to check
// against. Whether such an account exists is not tested here.
std::vector<ProfileLocalGroups> localGroups(const json& value)
{
    if (!value.is_object()) refuse("local_groups", "an object is expected");
    std::vector<ProfileLocalGroups> parsed;
    for (const auto& [account, groups] : value.items()) {
        const std::string where = "local_groups." + account;
        if (!groups.is_array()) refuse(where, "an array of texts is expected");
        ProfileLocalGroups entry{account, {}};
        // An empty array still makes an entry, which applyProfile passes on as an empty group
        // list.
        for (const auto& group : groups) entry.groups.push_back(text(group, where));
        parsed.push_back(std::move(entry));
    }
    return parsed;
}

// Needs a distinguished name; a missing password becomes an empty one.
ProfileComputerAccount computerAccount(const json& value)
{
    if (!value.is_object()) refuse("computer_account", "an object is expected");
    onlyKnown(value, "computer_account.", {"dn", "password"});
    return {required(value, "dn", "computer_account"),
            optionalText(value, "password", "computer_account")};
}

// The session the module runs in; a client address must be in the form of its family.
ProfileSession sessionOf(const json& value)
{
    if (!value.is_object()) refuse("session", "an object is expected");
    onlyKnown(value, "session.",
              {"remote", "connect_state", "domain", "user", "client_family", "client_address"});
    ProfileSession parsed;
    if (const json* remote = member(value, "remote")) parsed.remote = flag(*remote, "session.remote");
    if (const json* state = member(value, "connect_state"))
        parsed.connectState = number(*state, "session.connect_state", 9);
    parsed.domain = optionalText(value, "domain", "session");
    parsed.user = optionalText(value, "user", "session");
    if (const json* family = member(value, "client_family"))
        parsed.clientFamily =
            static_cast<std::uint16_t>(number(*family, "session.client_family", 0xFFFF));
    parsed.clientAddress = optionalText(value, "client_address", "session");

    // The buffer only receives what inet_pton converts and is then dropped; the profile keeps the
    // address as text. Sixteen bytes are enough for either family.
    unsigned char address[16] = {};
    // The families are given by their Windows numbers. IPv6 is 23 there but 10 on Linux, so the
    // case uses the literal while inet_pton gets the host's constant.
    switch (parsed.clientFamily) {
    case 2:
        // A client of family 2 without an address is refused too, because an empty text does not
        // convert.
        if (inet_pton(AF_INET, parsed.clientAddress.c_str(), address) != 1)
            refuse("session.client_address", "an IPv4 address is expected for family 2, not \"" +
                                                 parsed.clientAddress + "\"");
        break;
    case 23:
        if (inet_pton(AF_INET6, parsed.clientAddress.c_str(), address) != 1)
            refuse("session.client_address", "an IPv6 address is expected for family 23, not \"" +
                                                 parsed.clientAddress + "\"");
        break;
    default:
        // Other families are accepted only without an address, since there is no form to check it
        // against.
        if (!parsed.clientAddress.empty())
            refuse("session.client_address", "only a client of family 2 or 23 has an address");
        break;
    }
    return parsed;
}

// ---- Biometric units and enrolments ----

std::uint32_t biometricFactor(const json& value, const std::string& where)
{
    // The three results are separate bits, which lets biometricEnrolment combine several factors
    // in one mask.
    const std::string name = text(value, where);
    if (name == "fingerprint") return WINBIO_TYPE_FINGERPRINT;
    if (name == "facial") return WINBIO_TYPE_FACIAL_FEATURES;
    if (name == "voice") return WINBIO_TYPE_VOICE;
    refuse(where, "\"fingerprint\", \"facial\" or \"voice\" is expected, not \"" + name + "\"");
}

// Reads one sensor, which has a single factor, unlike an enrolment with its array of them.
ProfileBiometricUnit biometricUnit(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"factor", "unit_id"});
    for (const char* required : {"factor", "unit_id"})
        if (member(value, required) == nullptr) refuse(where + "." + required, "missing");
    ProfileBiometricUnit parsed;
    parsed.factor = biometricFactor(value["factor"], where + ".factor");
    parsed.unitId = number(value["unit_id"], where + ".unit_id", 0xFFFFFFFFu);
    // The number reader allows 0, so it has to be excluded separately.
    if (parsed.unitId == 0) refuse(where + ".unit_id", "0 is no unit id");
    return parsed;
}

ProfileBiometricEnrolment biometricEnrolment(const json& value, const std::string& where)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    onlyKnown(value, where + ".", {"sid", "account", "factors"});
    ProfileBiometricEnrolment parsed;
    // Exactly one way of naming the account is allowed. With neither member, the entry is refused
    // for its missing "sid"; with both, under "account". The field not used stays empty, and later
    // checks tell the two kinds apart by that.
    if (member(value, "account") == nullptr)
        parsed.sid = required(value, "sid", where);
    else if (member(value, "sid") != nullptr)
        refuse(where + ".account", "an entry names its account by \"sid\" or by \"account\", "
                                   "not by both");
    else
        parsed.account = required(value, "account", where);
    const json* factors = member(value, "factors");
    if (factors == nullptr || !factors->is_array() || factors->empty())
        refuse(where + ".factors", "a non-empty array of factor names is expected");
    // Factors are joined by OR, so naming one twice changes nothing.
    for (const auto& factor : *factors) parsed.factors |= biometricFactor(factor, where + ".factors");
    return parsed;
}

// Finds repetitions that the profile's text alone can show: one unit id used twice, or one SID or
// account name enrolled twice. The same account given once by name and once by SID is caught only
// by enrolmentSids.
void checkBiometrics(const MachineProfile& profile)
{
    std::set<std::uint32_t> units;
    // Insertion reports false for an id already present, so the later of the two entries is the
    // one named.
    for (std::size_t i = 0; i < profile.biometricUnits.size(); ++i)
        if (!units.insert(profile.biometricUnits[i].unitId).second)
            refuse("biometric_units[" + std::to_string(i) + "].unit_id", "used twice");
    std::set<std::string> sids;
    std::set<std::string> accounts;
    for (std::size_t i = 0; i < profile.biometricEnrolments.size(); ++i) {
        const ProfileBiometricEnrolment& entry = profile.biometricEnrolments[i];
        const std::string where = "biometric_enrolments[" + std::to_string(i) + "]";
        // Each entry fills only one of the two fields; without the test for empty, two entries of
        // the other kind would count as a repetition.
        if (!entry.sid.empty() && !sids.insert(entry.sid).second)
            refuse(where + ".sid", "enrolled twice");
        if (!entry.account.empty() && !accounts.insert(entry.account).second)
            refuse(where + ".account", "enrolled twice");
    }
}

std::size_t lsaRules(const json& value)
{
    if (!value.is_object()) refuse("lsa", "an object is expected");
    onlyKnown(value, "lsa.", {"minimum_password_length"});
    const json* length = member(value, "minimum_password_length");
    // An "lsa" object without the member gives 0, which applyProfile then sets as the minimum.
    // Without any "lsa" object the machine's own minimum is not touched.
    return length == nullptr ? 0 : number(*length, "lsa.minimum_password_length", 32767);
}

// The enrolments with their accounts' SIDs, now that the machine has its accounts; an account
// the machine does not know, or one enrolled twice under another name, is refused.
std::vector<std::pair<std::string, std::uint32_t>> enrolmentSids(const MachineProfile& profile)
{
    std::vector<std::pair<std::string, std::uint32_t>> enrolments;
    std::set<std::string> sids;
    for (std::size_t i = 0; i < profile.biometricEnrolments.size(); ++i) {
        const ProfileBiometricEnrolment& entry = profile.biometricEnrolments[i];
        const std::string where = "biometric_enrolments[" + std::to_string(i) + "]";
        std::string sid = entry.sid;
        if (sid.empty()) {
            // The lookup asks the simulated machine, so the accounts must have been added before;
            // an empty answer means the name is unknown.
            sid = qvsim::accountSid(entry.account);
            if (sid.empty())
                refuse(where + ".account", "the machine has no account \"" + entry.account + "\"");
        }
        // Comparing the resolved SIDs finds a double enrolment even where one entry names the
        // account and another gives its SID. The message points to the member that the later entry
        // used.
        if (!sids.insert(sid).second)
            refuse(where + (entry.sid.empty() ? ".account" : ".sid"),
                   "enrolled twice (" + sid + ")");
        enrolments.emplace_back(sid, entry.factors);
    }
    return enrolments;
}

// json::parse's own document builder, which also keeps where the parser stopped when it refused
// the text: a number out of range is refused with a message that says neither line nor column.
class PlacedDocumentParser : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    // The parser takes its handler as a template type, so this function replaces the base's
    // without being virtual. Keeping the exception's own type as a parameter lets the base throw
    // it unchanged.
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error)
    {
        // The position has to be stored first, because the base throws from its call and does not
        // come back.
        stoppedAt_ = position;
        return json_sax_dom_parser::parse_error(position, lastToken, error);
    }
    std::size_t stoppedAt() const { return stoppedAt_; }

private:
    // Stays 0 unless the parser refused the text.
    std::size_t stoppedAt_ = 0;
};

// " at line L, column C" of the number the parser stopped at, at or just before `offset` of
// `document` (where the number begins), both counted from 1 as the parser counts them in its
// own messages.
std::string placeOfNumber(const std::string& document, std::size_t offset)
{
    // Counts as part of a number every character that JSON allows in one, so a sign, fraction or
    // exponent does not split it.
    const auto inNumber = [&](std::size_t at) {
        return std::string_view("0123456789+-.eE").find(document[at]) != std::string_view::npos;
    };
    offset = std::min(offset, document.size());
    while (offset < document.size() && inNumber(offset)) ++offset;
    while (offset > 0 && inNumber(offset - 1)) --offset;
    const std::string_view before(document.data(), offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    // The line begins after the last break before the number, or at 0 when there is none.
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return " at line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The refusal of text the JSON parser refused: where it stopped and why, as the parser says it
// ("at line 2, column 5: syntax error while parsing value - invalid literal"), without the text
// it read last, which may be part of a password. A refusal whose message has no place (a number
// out of range) gets the place of that number, and loses the text it quotes.
ProfileError notJson(const json::exception& error, const std::string& document, std::size_t stoppedAt)
{
    std::string message = "the profile is not valid JSON";
    // A view into the exception's message: it is cut down piece by piece without copying and
    // appended to the result while the exception still lives.
    std::string_view why = error.what();
    // "[json.exception.parse_error.101] parse error at line 2, column 5: ...; last read: '...'"
    if (const auto close = why.find("] "); why.starts_with("[json.exception.") && close != why.npos)
        why.remove_prefix(close + 2);
    constexpr std::string_view kParseError = "parse error";
    if (why.starts_with(kParseError)) {
        // What remains starts with " at line", so it joins the opening words without a separator.
        why.remove_prefix(kParseError.size());
        if (const auto read = why.find("; last read: "); read != why.npos) why = why.substr(0, read);
    } else {
        // "number overflow parsing '1e999'"
        if (const auto parsing = why.find(" parsing '"); parsing != why.npos) why = why.substr(0, parsing);
        // Whatever the wording, nothing from the first quotation mark on is kept, as that could be
        // text of the profile. "number overflow parsing '1e999'" becomes "number overflow" after
        // the place.
        if (const auto quote = why.find('\''); quote != why.npos) why = why.substr(0, quote);
        message += placeOfNumber(document, stoppedAt) + ": ";
    }
    message.append(why);
    return ProfileError(message);
}

}  // namespace

// Builds a MachineProfile from JSON text in three stages: the whole text is parsed, unknown
// top-level members are refused, and then each member is read. The order of reading matters where
// one member is checked against another.
MachineProfile parseProfile(const std::string& document)
{
    json root;
    PlacedDocumentParser parser(root);
    try {
        // The parser fills root through the handler and reports refusals by throwing, so the
        // returned flag is not needed. Text after the document's end is refused as well.
        json::sax_parse(document, &parser);
    } catch (const json::exception& error) {
        throw notJson(error, document, parser.stoppedAt());
    }
    if (!root.is_object()) throw ProfileError("the profile is not a JSON object");
    onlyKnown(root, "",
              {"computer_name", "local_system", "process_user", "os_version", "local_accounts",
               "registry", "identity_server", "configuration", "log_level", "domain",
               "azure_ad_joined", "domain_accounts", "azure_ad_accounts", "local_groups",
               "computer_account", "directory_endpoints", "session", "smart_cards",
               "security_keys", "webauthn", "biometric_units", "biometric_enrolments", "lsa",
               "clocks", "user_array"});

    MachineProfile profile;
    if (const json* name = member(root, "computer_name"))
        profile.computerName = text(*name, "computer_name");
    if (const json* system = member(root, "local_system"))
        profile.localSystem = flag(*system, "local_system");
    if (const json* user = member(root, "process_user"))
        profile.processUser = text(*user, "process_user");
    // The two members are checked against each other after both are read: an account is required
    // exactly when the process is not LocalSystem. Whether that account exists is found out in
    // applyProfile.
    if (!profile.localSystem && profile.processUser.empty())
        refuse("process_user", "the local account the process runs as is needed when "
                               "local_system is false");
    if (profile.localSystem && !profile.processUser.empty())
        refuse("process_user", "only a process that is not LocalSystem runs as an account");
    if (const json* osVersion = member(root, "os_version"))
        profile.osVersion = version(text(*osVersion, "os_version"));
    profile.localAccounts = list(root, "local_accounts", account);
    profile.registry = list(root, "registry", registryValue);
    if (const json* server = member(root, "identity_server")) identityServer(*server, profile);
    profile.directoryEndpoints = list(root, "directory_endpoints", directoryEndpoint);
    if (const json* configuration = member(root, "configuration");
        configuration != nullptr && !configuration->is_null()) {
        if (!configuration->is_object()) refuse("configuration", "an object is expected");
        // Kept as text and parsed again by configurationDocument, which edits a copy and leaves
        // the profile unchanged.
        profile.configuration = configuration->dump(2);
    }
    if (const json* level = member(root, "log_level")) {
        profile.logLevel = static_cast<int>(number(*level, "log_level", 6));
        // Relies on the configuration having been read just before.
        if (!profile.configuration) refuse("log_level", "is stored only with a configuration");
    }
    if (const json* domain = member(root, "domain")) {
        profile.domain = domainOf(*domain, "domain", true);
        if (const json* trusted = member(*domain, "trusted")) {
            if (!trusted->is_array()) refuse("domain.trusted", "an array is expected");
            // Trusted domains go into a list of their own, each with an indexed path and without
            // the right to a further "trusted" list.
            for (std::size_t i = 0; i < trusted->size(); ++i)
                profile.trustedDomains.push_back(domainOf(
                    (*trusted)[i], "domain.trusted[" + std::to_string(i) + "]", false));
        }
    }
    if (const json* array = member(root, "user_array"))
        profile.userArray = flag(*array, "user_array");
    if (const json* azure = member(root, "azure_ad_joined"))
        profile.azureAdJoined = flag(*azure, "azure_ad_joined");
    profile.domainAccounts = list(root, "domain_accounts", domainAccount);
    // Only the presence of a domain is tested here, so "domain" has to be read first. The domain
    // each account names is not compared with it.
    if (!profile.domainAccounts.empty() && !profile.domain)
        refuse("domain_accounts", "accounts of a domain need the member \"domain\"");
    profile.azureAdAccounts = list(root, "azure_ad_accounts", azureAdAccount);
    if (const json* groups = member(root, "local_groups")) profile.localGroups = localGroups(*groups);
    if (const json* computer = member(root, "computer_account"))
        profile.computerAccount = computerAccount(*computer);
    if (const json* session = member(root, "session")) profile.session = sessionOf(*session);
    // Smart cards, security keys and WebAuthn must be read in this order, as each later parser is
    // given the result of the one before.
    if (const json* smartCards = member(root, "smart_cards"))
        profile.smartCards = parseSmartCards(*smartCards);
    if (const json* keys = member(root, "security_keys"))
        profile.securityKeys = parseSecurityKeys(*keys, profile.smartCards);
    if (const json* webAuthn = member(root, "webauthn"))
        profile.webAuthn = parseWebAuthn(*webAuthn, profile.securityKeys);
    profile.biometricUnits = list(root, "biometric_units", biometricUnit);
    profile.biometricEnrolments = list(root, "biometric_enrolments", biometricEnrolment);
    if (const json* lsa = member(root, "lsa")) profile.minimumPasswordLength = lsaRules(*lsa);
    if (const json* clocks = member(root, "clocks")) profile.clocks = parseClocks(*clocks);
    // Runs once both biometric lists are complete.
    checkBiometrics(profile);
    return profile;
}

// Reads the whole file unchanged and parses it. A refusal is thrown again with the path in front,
// so the message names the file as well as the member.
MachineProfile loadProfile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ProfileError("cannot read the profile '" + path + "'");
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    try {
        return parseProfile(content);
    } catch (const ProfileError& e) {
        throw ProfileError(path + ": " + e.what());
    }
}

// Produces the configuration as it is to be stored, with the profile's identity server and
// certificate worked in. Without a configuration the result is empty.
std::string configurationDocument(const MachineProfile& profile, const std::string& machineRoot)
{
    if (!profile.configuration) return {};
    json document = json::parse(*profile.configuration);
    if (!profile.identityServerUrl.empty()) {
        auto apis = document.find("apis");
        // The URL replaces the host of every entry that is an object. Other entries, or an "apis"
        // that is no array, stay as they are for the module's reader to judge.
        if (apis != document.end() && apis->is_array())
            for (auto& api : *apis)
                if (api.is_object()) api["host"] = profile.identityServerUrl;
    }
    if (!profile.identityServerCa.empty()) {
        const std::filesystem::path ca(profile.identityServerCa);
        // A relative path is taken from the machine's root: "certs/ca.pem" under "/tmp/m" becomes
        // "/tmp/m/certs/ca.pem". An absolute path is kept.
        document["ssl_certificate_path"] =
            ca.is_absolute() ? ca.string() : (std::filesystem::path(machineRoot) / ca).string();
    }
    return document.dump(2) + "\n";
}

// Derives what a user could present or touch from the profile alone, without asking the simulated
// machine.
UserReach userReach(const MachineProfile& profile)
{
    UserReach reach;
    // A transport other than USB is treated as NFC. If two keys have the same name, the first one
    // stays.
    for (const ProfileSecurityKey& key : profile.securityKeys)
        reach.securityKeys.emplace(key.key.name, key.key.transport == qvsim::SecurityKeyTransport::Usb
                                                     ? ReachableKey::Usb
                                                     : ReachableKey::Nfc);
    if (profile.smartCards) {
        reach.pcscLite = profile.smartCards->backEnd == ProfileSmartCardBackEnd::PcscLite;
        // A reader without a card is left out, as it offers nothing to use.
        for (const ProfileSmartCardReader& reader : profile.smartCards->readers)
            if (reader.card) reach.cardReaders.insert(reader.name);
    }
    // Voice units set neither flag.
    for (const ProfileBiometricUnit& unit : profile.biometricUnits) {
        if (unit.factor == WINBIO_TYPE_FINGERPRINT) reach.fingerprintReader = true;
        if (unit.factor == WINBIO_TYPE_FACIAL_FEATURES) reach.faceCamera = true;
    }
    return reach;
}

// Sets up the simulated machine step by step, then stores the configuration and finally switches
// to the profile's process user. A refusal on the way ends it by an exception; the steps already
// made are not taken back.
AppliedProfile applyProfile(const MachineProfile& profile)
{
    AppliedProfile applied;
    try {
        applyClocks(profile.clocks);
        if (profile.computerName) qvsim::setComputerName(*profile.computerName);
        if (profile.osVersion) {
            // The current record is read, changed and written back, so its other fields keep their
            // values.
            auto record = qvsim::osVersionRecord();
            record.majorVersion = profile.osVersion->major;
            record.minorVersion = profile.osVersion->minor;
            record.buildNumber = profile.osVersion->build;
            qvsim::setOsVersionRecord(record);
        }
        for (const auto& account : profile.localAccounts)
            qvsim::addLocalAccount({account.name, account.password, 0, account.enabled,
                                    machineState(account.passwordState)});
        // The domain is joined before its trusted domains and accounts are added. Its flat name
        // also identifies it when it is marked unreachable.
        if (profile.domain) {
            qvsim::joinDomain(profile.domain->flatName, profile.domain->dnsName);
            if (profile.domain->unreachable != 0)
                qvsim::setDomainUnreachable(profile.domain->flatName, profile.domain->unreachable);
        }
        for (const auto& trusted : profile.trustedDomains) {
            qvsim::addTrustedDomain({trusted.flatName, trusted.dnsName});
            if (trusted.unreachable != 0)
                qvsim::setDomainUnreachable(trusted.flatName, trusted.unreachable);
        }
        if (profile.azureAdJoined) qvsim::joinAzureAD();
        for (const auto& account : profile.domainAccounts)
            qvsim::addDomainAccount({account.domain, account.name, account.upn, account.sid,
                                     account.dn, account.password,
                                     machineState(account.passwordState)});
        for (const auto& account : profile.azureAdAccounts)
            qvsim::addAzureAdAccount({account.upn, account.shortName, account.sid,
                                      account.password, machineState(account.passwordState)});
        for (const auto& entry : profile.localGroups)
            qvsim::setLocalGroups(entry.account, entry.groups);
        if (profile.computerAccount)
            qvsim::setComputerAccount({profile.computerAccount->dn,
                                       profile.computerAccount->password});
        // Types other than the three tested can only be REG_SZ, since registryValue admits no
        // fifth.
        for (const auto& value : profile.registry) {
            if (value.type == REG_DWORD)
                qvsim::setRegistryDword(value.key, value.name, value.number);
            else if (value.type == REG_MULTI_SZ)
                qvsim::setRegistryMultiString(value.key, value.name, value.texts);
            else if (value.type == REG_EXPAND_SZ)
                qvsim::setRegistryExpandString(value.key, value.name, value.texts.front());
            else
                qvsim::setRegistryString(value.key, value.name, value.texts.front());
        }
        for (const auto& endpoint : profile.directoryEndpoints)
            qvsim::setDirectoryEndpoint(endpoint.host, endpoint.port, endpoint.url);
        if (profile.session)
            qvsim::setSession({profile.session->remote,
                               static_cast<int>(profile.session->connectState),
                               profile.session->domain, profile.session->user,
                               profile.session->clientFamily, profile.session->clientAddress});
        // A key goes onto its reader as the reader's card: the key comes first.
        applySecurityKeys(profile.securityKeys);
        // Applying the cards gives the readers' cards back, and they are the part of the result
        // the caller receives.
        if (profile.smartCards) applied.readerCards = applySmartCards(*profile.smartCards);
        if (profile.webAuthn) applyWebAuthn(*profile.webAuthn);
        for (const auto& unit : profile.biometricUnits)
            qvsim::addBiometricUnit(unit.factor, unit.unitId);
        // The names are resolved only here, after all accounts have been added; earlier, the
        // lookup could not find them.
        for (const auto& [sid, factors] : enrolmentSids(profile))
            qvsim::setBiometricEnrolment(sid, factors);
        if (profile.minimumPasswordLength)
            qvsim::setMinimumPasswordLength(*profile.minimumPasswordLength);
    } catch (const std::invalid_argument& e) {
        // The simulator refuses bad values with invalid_argument; this gives callers the same
        // exception type as a parsing fault.
        throw ProfileError(std::string("the machine refuses the profile: ") + e.what());
    }

    // The installer writes the configuration as LocalSystem; the process then runs as the
    // profile says.
    const std::string processUser =
        profile.localSystem ? qvsim::LOCAL_SYSTEM_SID : qvsim::localAccountSid(profile.processUser);
    // The SID comes from the accounts added above, and an unknown name gives an empty one. The
    // test stands before the switch to LocalSystem, so nothing is written for such a profile.
    if (processUser.empty())
        refuse("process_user", "\"" + profile.processUser + "\" is no local account");
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);
    if (profile.configuration) {
        const std::string document = configurationDocument(profile, qvsim::machineRoot());
        try {
            // A trial run of the module's own reader, whose result is dropped: only an exception
            // matters. It comes before the write, so a configuration the module could not read is
            // not stored.
            jsonDeserializeConfiguration(document);
        } catch (const std::exception& e) {
            refuse("configuration", std::string("the module's reader refuses it: ") + e.what());
        }
        try {
            // The level goes along with the document, which is why parseProfile ties it to a
            // configuration.
            qvconf::writeConfiguration(document, profile.logLevel);
        } catch (const std::exception& e) {
            throw ProfileError(std::string("cannot write the configuration: ") + e.what());
        }
    }
    // Must follow the write, which needs LocalSystem's identity. If the check or the write throws,
    // this line is not reached and the process remains LocalSystem.
    qvsim::setProcessUserSid(processUser);
    return applied;
}

}  // namespace qvlogonui
