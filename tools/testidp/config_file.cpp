/*
 * Reads the JSON users file into a ServerConfig, stopping at the first fault with a
 * std::runtime_error. parseServerConfig fills the server-wide settings and hands each user to
 * readUser, which in turn uses readSeed and readFidoCredential. Each reader first calls
 * onlyMembers, which also establishes that the value is an object, and then takes its members
 * through member or containerMember. The `where` text grows on the way down, so a message reads
 * like "users file.users.alice.oath.f1.key: missing".
 */
#include "tools/testidp/config_file.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tools/testidp/fido_assertion.h"
#include "tools/testidp/test_identity_server.h"
#include "tools/testidp/wire_text.h"

namespace qvtestidp {
namespace {

using Json = nlohmann::json;

// Being noreturn, it lets a template such as member end in a catch block without returning a
// value.
[[noreturn]] void refuse(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

// Checks names only, by exact spelling; whether a member is required and what kind it has is left
// to the reader that called.
void onlyMembers(const Json& object, const std::string& where,
                 std::initializer_list<const char*> names)
{
    if (!object.is_object()) refuse(where, "not a JSON object");
    for (const auto& [name, ignored] : object.items()) {
        bool known = false;
        for (const char* listed : names) known = known || name == listed;
        if (!known) refuse(where, "unknown member \"" + name + "\"");
    }
}

// The member `name` of `object` as T when present, else `fallback`.
template <typename T>
T member(const Json& object, const std::string& where, const char* name, T fallback)
{
    // Only an absent member gives the fallback. One that is present as null goes on to the
    // conversion, so a null where a string is expected is refused.
    if (!object.contains(name)) return fallback;
    try {
        return object.at(name).get<T>();
    } catch (const Json::exception&) {
        // The library's exception would not say where in the document the value stands, so it is
        // replaced by one that does.
        refuse(where + "." + name, "not of the expected kind");
    }
}

// The member `name` of `object`, a JSON object or array as `empty` is; `empty` when absent.
Json containerMember(const Json& object, const std::string& where, const char* name, Json empty)
{
    Json value = member<Json>(object, where, name, empty);
    // `empty` serves both as the default and as the pattern: its type decides whether an object or
    // an array is accepted.
    if (value.type() != empty.type())
        refuse(where + "." + name, empty.is_object() ? "not a JSON object" : "not a JSON array");
    return value;
}

OathSeed readSeed(const Json& value, const std::string& where)
{
    onlyMembers(value, where, {"key", "tokentype", "interval", "counter", "offset", "length"});
    OathSeed seed;
    seed.key = member<std::string>(value, where, "key", "");
    seed.tokenType = member<std::string>(value, where, "tokentype", "totp");
    if (seed.tokenType != "totp" && seed.tokenType != "hotp")
        refuse(where + ".tokentype", "neither \"totp\" nor \"hotp\"");
    // The fallbacks describe a common token: a seed giving only "key" becomes a totp one with a
    // 30-second interval and 6 digits.
    seed.period = member<std::int64_t>(value, where, "interval", 30);
    seed.counter = member<std::int64_t>(value, where, "counter", 0);
    seed.offset = member<std::int64_t>(value, where, "offset", 0);
    seed.length = member<std::int64_t>(value, where, "length", 6);
    // A missing key and an empty one both arrive as "" and are refused alike.
    if (seed.key.empty()) refuse(where + ".key", "missing");
    return seed;
}

FidoCredential readFidoCredential(const Json& value, const std::string& where)
{
    onlyMembers(value, where, {"id", "public_key", "sign_count"});
    FidoCredential credential;
    credential.id = member<std::string>(value, where, "id", "");
    if (credential.id.empty()) refuse(where + ".id", "missing");
    // The decoded bytes are not kept: the id stays as the text given, and decoding only shows that
    // it can be decoded.
    if (!decodeBase64(credential.id)) refuse(where + ".id", "not standard base64 with fill");
    credential.publicKeyPem = member<std::string>(value, where, "public_key", "");
    if (credential.publicKeyPem.empty()) refuse(where + ".public_key", "missing");
    // The same test that checkAssertion applies to the key, made here so that an unusable key
    // stops the load instead of failing a later login.
    if (!isP256PublicKeyPem(credential.publicKeyPem))
        refuse(where + ".public_key", "not a P-256 public key in PEM");
    if (value.contains("sign_count")) {
        const Json& count = value.at("sign_count");
        // The value is compared as 64 bits before it is narrowed: 4294967296 would otherwise
        // become 0. Negative numbers and fractions are not of the unsigned kind and are refused
        // too.
        if (!count.is_number_unsigned() || count.get<std::uint64_t>() > UINT32_MAX)
            refuse(where + ".sign_count", "not a number from 0 to 4294967295");
        credential.signCount = count.get<std::uint32_t>();
    }
    return credential;
}

UserConfig readUser(const Json& value, const std::string& where)
{
    onlyMembers(value, where,
                {"factors", "password", "pin", "passcode", "oath", "kba", "yubikey", "fido",
                 "fido_user_verification", "approval_script", "adaptive", "account_state",
                 "allow_passcode_reuse"});
    UserConfig user;
    // Each factor is kept as compact JSON text, not as a parsed value; dump() drops the spacing
    // and writes members in name order, so {"type": "x", "id": "y"} is stored as
    // {"id":"y","type":"x"}.
    for (const Json& factor : containerMember(value, where, "factors", Json::array()))
        user.factors.push_back(factor.dump());
    user.password = member<std::string>(value, where, "password", "");
    user.pin = member<std::string>(value, where, "pin", "");
    user.passcode = member<std::string>(value, where, "passcode", "");
    // Held in a named variable because items() only refers to the JSON it walks; called on the
    // returned temporary, it could outlive it in the loop below. The delays and users in
    // parseServerConfig are held for the same reason.
    const Json seeds = containerMember(value, where, "oath", Json::object());
    for (const auto& [id, seed] : seeds.items())
        user.oath[id] = readSeed(seed, where + ".oath." + id);
    user.kba = member<std::map<std::string, std::string>>(value, where, "kba", {});
    user.yubikeyCodes = member<std::vector<std::string>>(value, where, "yubikey", {});
    for (const Json& credential : containerMember(value, where, "fido", Json::array()))
        user.fido.push_back(readFidoCredential(credential, where + ".fido"));
    // The fallback is the value UserConfig starts with, and it passes through the check below as
    // well, so a changed default must still be one of the three words.
    user.fidoUserVerification =
        member<std::string>(value, where, "fido_user_verification", user.fidoUserVerification);
    if (user.fidoUserVerification != "preferred" && user.fidoUserVerification != "required" &&
        user.fidoUserVerification != "discouraged")
        refuse(where + ".fido_user_verification", "not preferred, required or discouraged");
    user.approvalScript = member<std::vector<std::string>>(value, where, "approval_script", {});
    // Any JSON value is accepted and kept as text; without the member the field stays as
    // UserConfig sets it.
    if (value.contains("adaptive")) user.adaptiveAnswer = value.at("adaptive").dump();
    user.accountState = member<std::string>(value, where, "account_state", "");
    // Empty stands for no special state, the same as leaving the member out.
    if (!user.accountState.empty() && user.accountState != "password_expired" &&
        user.accountState != "must_change_password" && user.accountState != "lock_out")
        refuse(where + ".account_state", "not password_expired, must_change_password or lock_out");
    user.allowPasscodeReuse = member<bool>(value, where, "allow_passcode_reuse", false);
    return user;
}

}  // namespace

ServerConfig parseServerConfig(const std::string& text)
{
    // Parsing without exceptions lets a syntax error be reported through refuse like the other
    // faults.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) refuse("users file", "not JSON");
    const std::string where = "users file";
    onlyMembers(document, where,
                {"apis", "realm", "url_path", "host", "versions", "check_freshness",
                 "same_request_id", "api_enabled", "ingress_node", "answer_delays", "users"});
    ServerConfig config;
    config.apiSecrets = member<std::map<std::string, std::string>>(document, where, "apis", {});
    // The one required member: an absent "apis" and an empty one both end here.
    if (config.apiSecrets.empty()) refuse(where + ".apis", "no API id");
    // The message names the API id and leaves the secret's text out.
    for (const auto& [id, secret] : config.apiSecrets)
        if (secret.empty() ||
            secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            refuse(where + ".apis." + id, "the secret is not hexadecimal");
    if (document.contains("realm") && document.contains("url_path"))
        refuse(where, "both \"realm\" and \"url_path\"");
    // A realm is shorthand for a path of one segment: "qvrealm" gives "/qvrealm".
    if (document.contains("realm"))
        config.urlPath = "/" + member<std::string>(document, where, "realm", "");
    // The fallback is the path as it stands by now, so without "url_path" the one made from the
    // realm survives, or else the default. A given "url_path" is taken exactly as written. The
    // settings below likewise pass their current value as the fallback, which keeps ServerConfig's
    // defaults in one place.
    config.urlPath = member<std::string>(document, where, "url_path", config.urlPath);
    config.host = member<std::string>(document, where, "host", config.host);
    config.apiVersions =
        member<std::vector<std::string>>(document, where, "versions", config.apiVersions);
    config.checkFreshness = member<bool>(document, where, "check_freshness", config.checkFreshness);
    config.sameRequestId = member<bool>(document, where, "same_request_id", config.sameRequestId);
    config.apiEnabled = member<bool>(document, where, "api_enabled", config.apiEnabled);
    config.ingressNode = member<std::string>(document, where, "ingress_node", config.ingressNode);
    const Json delays = containerMember(document, where, "answer_delays", Json::object());
    for (const auto& [name, milliseconds] : delays.items()) {
        // A misspelt endpoint would otherwise leave a delay that silently applies to nothing.
        if (!endpointNamed(name)) refuse(where + ".answer_delays", "no endpoint \"" + name + "\"");
        // The upper bound, ten minutes, is tested on the unsigned value, so the signed conversion
        // below cannot overflow.
        if (!milliseconds.is_number_unsigned() || milliseconds.get<std::uint64_t>() > 600'000)
            refuse(where + ".answer_delays." + name, "not a number of milliseconds up to 600000");
        config.answerDelays[name] = std::chrono::milliseconds(milliseconds.get<std::int64_t>());
    }
    const Json users = containerMember(document, where, "users", Json::object());
    for (const auto& [id, user] : users.items())
        config.users[id] = readUser(user, where + ".users." + id);
    return config;
}

ServerConfig loadServerConfig(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // An empty file leaves an empty text, which the parser then refuses as not JSON.
    text << file.rdbuf();
    return parseServerConfig(text.str());
}

}  // namespace qvtestidp
