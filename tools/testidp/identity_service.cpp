/*
 * Answers the requests of a test identity provider from memory: factor lists, passcodes, push
 * approvals, OATH seeds, FIDO2 assertions and a few reports. The public entry point takes the
 * mutex and dispatches on the route's endpoint. Most handlers follow one path: check the exact
 * shape of the body, look up the user, check the request against that user's configuration, then
 * build a JSON answer. Some calls depend on earlier ones, since polls need a reference issued by a
 * push request and completing FIDO2 needs a session begun before. Counters, references, sessions
 * and delivered passcodes live in members behind the mutex, and the accessors at the end read them
 * under the same lock.
 */
#include "tools/testidp/identity_service.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "oath/oath.h"
#include "oath/oath_settings.h"
#include "runtime/base64.h"
#include "runtime/secure_buffer.h"
#include "tools/testidp/fido_assertion.h"
#include "tools/testidp/wire_text.h"

namespace qvtestidp {
namespace {

using qvtestserver::Answer;
using Json = nlohmann::json;

// Adjacent raw literals join into one JSON object, sent when a user has no adaptive answer
// configured.
const std::string kAdaptiveDefault =
    R"({"status":"Continue","message":"","suggested_action":"password",)"
    R"("realm_workflow":"usernamepassword","redirect_url":""})";

// Building the body through Json escapes the message, which matters because the shape problems put
// member names in double quotes.
Answer statusAnswer(int httpStatus, const std::string& status, const std::string& message)
{
    return jsonAnswer(httpStatus, Json{{"status", status}, {"message", message}}.dump());
}

// A request that is malformed or fails a check gets 400, while a missing user, factor or reference
// gets 404 through notFound.
Answer invalid(const std::string& message) { return statusAnswer(400, "invalid", message); }
Answer notFound(const std::string& message) { return statusAnswer(404, "not_found", message); }
Answer userNotFound() { return notFound("User not found"); }
Answer factorNotFound() { return notFound("Factor not found"); }
Answer valid() { return jsonAnswer(200, R"({"status":"valid"})"); }

// The members a request body must have, and no others.
enum class Kind { String, Integer, Object, Array };
// `optional` excuses only absence: a member that is present must still be of its kind.
struct Member {
    const char* name;
    Kind kind;
    bool optional = false;
};

// Integer means a number written as an integer: 2 passes, 2.0 is a floating-point value in this
// library and does not.
bool isOfKind(const Json& value, Kind kind)
{
    switch (kind) {
    case Kind::String: return value.is_string();
    case Kind::Integer: return value.is_number_integer();
    case Kind::Object: return value.is_object();
    case Kind::Array: return value.is_array();
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return false;
}

// Why `value` is not an object with exactly these members; empty when it is.
std::string shapeProblem(const Json& value, std::initializer_list<Member> members)
{
    // Has to come first, because the member checks below would report an array or a string as an
    // object that lacks a member.
    if (!value.is_object()) return "the body is not a JSON object";
    for (const Member& member : members) {
        if (!value.contains(member.name)) {
            if (member.optional) continue;
            return std::string("\"") + member.name + "\" is missing";
        }
        if (!isOfKind(value.at(member.name), member.kind))
            return std::string("\"") + member.name + "\" is of the wrong kind";
    }
    // The second pass goes from the body back to the list, so an unexpected member is reported
    // only once the listed ones are in order. For the list {user_id}, a body with "user_id" and
    // "extra" yields "extra" is not expected.
    for (const auto& item : value.items()) {
        const std::string& name = item.key();
        const bool listed = std::any_of(members.begin(), members.end(),
                                        [&](const Member& m) { return name == m.name; });
        if (!listed) return "\"" + name + "\" is not expected";
    }
    return {};
}

// Throws when the member is absent or not a string, so call it only on a body whose shape has been
// checked for that name.
std::string text(const Json& body, const char* name) { return body.at(name).get<std::string>(); }

// The id of a factor object as the client reads it: a string, or a number in decimal.
std::optional<std::string> factorId(const std::string& factorText)
{
    // With exceptions turned off, unparsable text gives a discarded value, which is not an object
    // and so ends in no id.
    const Json factor = Json::parse(factorText, nullptr, false);
    if (!factor.is_object() || !factor.contains("id")) return std::nullopt;
    const Json& id = factor.at("id");
    if (id.is_string()) return id.get<std::string>();
    // The factor {"id":42} gets the id "42" and is matched by a "factor_id" of the string "42".
    if (id.is_number_integer()) return id.dump();
    return std::nullopt;
}

// A factor without a readable id matches nothing, not even an empty id, because an empty optional
// never equals a string.
bool hasFactor(const UserConfig& user, const std::string& id)
{
    return std::any_of(user.factors.begin(), user.factors.end(),
                       [&](const std::string& factor) { return factorId(factor) == id; });
}

// The user a request body names, once the body has exactly `members`; or the answer refusing it.
struct UserLookup {
    // Points into the service's user map, so changes made through it last. Null means that
    // `refusal` holds the answer to send.
    UserConfig* user = nullptr;
    Answer refusal;
};

// `members` must list "user_id" as a required string, since the lookup reads it unchecked. The
// shape is judged before the user, so a malformed body gets 400 even when it names an unknown
// user.
UserLookup userOf(std::map<std::string, UserConfig>& users, const Json& body,
                  std::initializer_list<Member> members)
{
    if (auto problem = shapeProblem(body, members); !problem.empty())
        return {nullptr, invalid(problem)};
    const auto found = users.find(text(body, "user_id"));
    if (found == users.end()) return {nullptr, userNotFound()};
    return {&found->second, {}};
}

// The OATH seed of the body's "factor_id".
OathSeed* seedOf(UserConfig& user, const Json& body)
{
    // The seeds are keyed by factor id. The pointer leads into the user's own map, which lets the
    // callers advance the counter in place; null means no seed for that factor.
    const auto seed = user.oath.find(text(body, "factor_id"));
    return seed == user.oath.end() ? nullptr : &seed->second;
}

// Whether `code` is a passcode of the seed now that has not been used: a HOTP seed then counts
// its counter as consumed, a TOTP seed its time step, and a code of a step it has passed is
// refused unless `allowReuse`.
bool acceptOathCode(OathSeed& seed, const std::string& code, bool allowReuse)
{
    const bool totp = seed.tokenType == "totp";
    // The second argument depends on the token type: the period for TOTP, the moving counter for
    // HOTP.
    const nc::OATHSettings settings(seed.key, totp ? seed.period : seed.counter, seed.offset,
                                    seed.length, {}, seed.tokenType);
    bool matched = false;
    std::int64_t counter = 0;
    // A failed check and a code that does not match are treated alike, and both leave the seed
    // untouched.
    if (settings.CheckOTP(nc::SecureBuffer(code.data(), code.size()), &matched, &counter) != 0 ||
        !matched)
        return false;
    // For HOTP the counter reported by the check replaces the stored one, and `allowReuse` plays
    // no part.
    if (!totp) {
        seed.counter = counter;
        return true;
    }
    // With lastTimeStep at 100, a code of step 100 or 99 is refused and one of step 101 is
    // accepted.
    if (!allowReuse && counter <= seed.lastTimeStep) return false;
    // The maximum matters when reuse is allowed: a code of step 99 accepted after step 100 leaves
    // the mark at 100 instead of moving it back.
    seed.lastTimeStep = std::max(seed.lastTimeStep, counter);
    return true;
}

// Computes the code for one given counter without changing the seed. The counter must not be
// negative, as it is cast to unsigned; a failed generation gives no value.
std::optional<std::string> hotpCode(const OathSeed& seed, std::int64_t counter)
{
    nc::SecureBuffer code;
    if (nc::oath::GenerateOTP(seed.key, static_cast<int>(seed.length),
                              static_cast<std::uint64_t>(counter), &code) != 0)
        return std::nullopt;
    return std::string(code.view());
}

// The value of the INGRESSCOOKIE pair of a Cookie header, if there is one.
std::optional<std::string> ingressCookie(const std::string& header)
{
    // For "a=1; INGRESSCOOKIE=n1" the first pair ends at 3, the second starts at 4 with a space
    // that is trimmed, and the text after the 14 characters of "INGRESSCOOKIE=" is "n1". After the
    // last pair, start is one past the size, which ends the loop.
    std::size_t start = 0;
    while (start <= header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(start, end - start);
        // A pair of nothing but spaces finds no other character, and erasing up to npos then
        // empties it.
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.starts_with("INGRESSCOOKIE=")) return pair.substr(14);
        start = end + 1;
    }
    return std::nullopt;
}

// Any state other than the two named here is reported as locked out; the caller passes only
// non-empty states.
std::string accountStateMessage(const std::string& state)
{
    if (state == "password_expired") return "OTP is valid, password expired";
    if (state == "must_change_password") return "OTP is valid, password must be changed";
    return "OTP is valid, account locked out";
}

}  // namespace

// The body is sent as given, so it must already be complete JSON text.
Answer jsonAnswer(int status, std::string body)
{
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = std::move(body);
    return answer;
}

// The users are copied, because the handlers advance seed counters and signature counters in them
// while the configuration passed in stays unchanged.
IdentityService::IdentityService(const ServerConfig& config) : config_(config), users_(config.users)
{
}

// The lock is held for the whole request, so handlers run one at a time and their pointers and
// references into the maps stay valid until the answer is built.
Answer IdentityService::answer(const ApiRoute& route, const qvtestserver::RecordedRequest& request)
{
    std::lock_guard lock(mutex_);
    return serve(route, request);
}

// Works in two stages: the first switch settles the endpoints that need no JSON body, the second
// hands the parsed body to a handler.
Answer IdentityService::serve(const ApiRoute& route, const qvtestserver::RecordedRequest& request)
{
    switch (route.endpoint) {
    case Endpoint::Factors:
    case Endpoint::PushPoll:
    case Endpoint::LinkPoll:
        if (!request.body.empty()) return invalid("A GET request carries no body");
        return route.endpoint == Endpoint::Factors ? factors(route) : poll(route, request);
    case Endpoint::Unknown:
        // An unknown authentication type is a bad request (400), any other unknown path is not
        // found (404).
        return route.unreadableAuth ? invalid("Unknown authentication type")
                                    : notFound("Unknown endpoint");
    case Endpoint::Probe:
        return notFound("Unknown endpoint");
    default:
        break;
    }
    // Guards the dereference below. The body may still be any JSON value; the handlers' shape
    // check refuses one that is not an object.
    if (!route.body) return invalid("The body is not JSON");
    const Json& body = *route.body;
    switch (route.endpoint) {
    case Endpoint::DeliverPasscode: return deliverPasscode(body);
    case Endpoint::PushRequest: return pushRequest(body);
    case Endpoint::ValidatePasscode: return validatePasscode(body);
    case Endpoint::RetrieveSeed: return retrieveSeed(body);
    case Endpoint::ValidateOath: return validateOath(body);
    case Endpoint::ValidateYubikey: return validateYubikey(body);
    case Endpoint::ValidateKba: return validateKba(body);
    case Endpoint::ValidatePin: return validatePin(body);
    case Endpoint::Adaptive: return adaptive(body);
    case Endpoint::FidoBegin: return fidoBegin(body);
    case Endpoint::FidoComplete: return fidoComplete(body);
    case Endpoint::HotpCounter: return hotpCounter(body);
    case Endpoint::ThrottleReset: return throttleReset(route, body, request);
    case Endpoint::Authenticated: return authenticated(body);
    default: return notFound("Unknown endpoint");
    }
}

Answer IdentityService::factors(const ApiRoute& route)
{
    // A path segment that cannot be decoded is answered like an unknown user.
    const auto userId = percentDecode(route.userSegment);
    const auto user = userId ? users_.find(*userId) : users_.end();
    if (user == users_.end()) return userNotFound();
    // The factors are configured as JSON text and joined unparsed, so the client receives them
    // exactly as written and each must be valid JSON by itself. No factors gives an empty array.
    std::string list;
    for (const std::string& factor : user->second.factors)
        list += (list.empty() ? "" : ",") + factor;
    return jsonAnswer(200, R"({"status":"found","message":"","factors":[)" + list +
                               R"(],"cloud_component_error":false})");
}

Answer IdentityService::deliverPasscode(const Json& body)
{
    const auto [user, refusal] =
        userOf(users_, body,
               {{"factor_id", Kind::String}, {"type", Kind::String}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    if (!hasFactor(*user, text(body, "factor_id"))) return factorNotFound();
    // Kept per user, not per factor, so a new delivery replaces the earlier one whichever factor
    // it was for. A configured passcode is used as it is; otherwise six random digits are drawn.
    delivered_[text(body, "user_id")] = user->passcode.empty() ? randomDigits(6) : user->passcode;
    return statusAnswer(200, "success", "Passcode sent");
}

Answer IdentityService::pushRequest(const Json& body)
{
    const bool biometric = body.is_object() && body.value("type", "") == "push_accept_biometric";
    // "biometricType" is required only for the biometric type, so the member list depends on the
    // type read beforehand.
    const auto [user, refusal] = userOf(users_, body,
                                        {{"biometricType", Kind::String, !biometric},
                                         {"factor_id", Kind::String},
                                         {"push_accept_details", Kind::Object},
                                         {"type", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    if (auto problem = shapeProblem(body.at("push_accept_details"),
                                    {{"application_description", Kind::String},
                                     {"company_name", Kind::String},
                                     {"enduser_ip", Kind::String}});
        !problem.empty())
        return invalid("push_accept_details: " + problem);
    if (biometric && text(body, "biometricType").empty())
        return invalid("\"biometricType\" is empty");
    // The shape check lets "biometricType" through as optional for the other types, so its
    // presence has to be refused here.
    if (!biometric && body.contains("biometricType"))
        return invalid("\"biometricType\" is not expected");
    if (!hasFactor(*user, text(body, "factor_id"))) return factorNotFound();

    const std::string type = text(body, "type");
    const std::string reference = randomHex(16);
    Reference& issued = references_[reference];
    // Remembers which kind of poll may ask for this reference; poll compares it with the endpoint
    // used.
    issued.link = type.ends_with("_link");
    issued.node = config_.ingressNode;
    // There must be at least one word, because poll indexes up to size() - 1. Without a script the
    // first poll is already answered with ACCEPTED.
    issued.words = user->approvalScript.empty() ? std::vector<std::string>{"ACCEPTED"}
                                                : user->approvalScript;

    Json answer{{"status", "success"}, {"message", ""}, {"reference_id", reference}};
    if (type == "push_accept_symbol") answer["symbol"] = randomDigits(2);
    Answer result = jsonAnswer(200, answer.dump());
    // The client has to send this cookie back with its polls; without a configured node none is
    // set and none may come back.
    if (!issued.node.empty())
        result.headers.emplace_back("Set-Cookie",
                                    "INGRESSCOOKIE=" + issued.node + "; Path=/; Secure; HttpOnly");
    return result;
}

Answer IdentityService::poll(const ApiRoute& route, const qvtestserver::RecordedRequest& request)
{
    const auto found = references_.find(route.reference);
    // A link reference polled through the push endpoint, or the reverse, gets the same answer as
    // an unknown one.
    if (found == references_.end() || found->second.link != (route.endpoint == Endpoint::LinkPoll))
        return notFound("reference not found");
    Reference& reference = found->second;
    // A reference issued with a node cookie answers only polls that carry it, one issued without
    // only polls without one.
    const auto cookie = ingressCookie(request.header("Cookie").value_or(""));
    // A missing cookie never equals a node name, so it fails for a reference with a node. For one
    // without, even an empty INGRESSCOOKIE value counts as a cookie and is refused.
    if (reference.node.empty() ? cookie.has_value() : cookie != reference.node)
        return notFound("reference not found");
    // Each accepted poll takes the next word and the last one repeats: with PENDING, ACCEPTED the
    // polls count 0, 1, 2 and give PENDING, ACCEPTED, ACCEPTED. Polls refused above do not advance
    // the script.
    const std::string& word =
        reference.words[std::min(reference.polls, reference.words.size() - 1)];
    ++reference.polls;
    // The word WRONG is played as a 404 that carries the word as its message.
    if (word == "WRONG") return notFound(word);
    return statusAnswer(200, "success", word);
}

// Accepts either the passcode last delivered to the user or the configured one. "domain" must be
// present, but its value is not looked at.
Answer IdentityService::validatePasscode(const Json& body)
{
    const auto [user, refusal] = userOf(
        users_, body, {{"domain", Kind::String}, {"otp", Kind::String}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const std::string userId = text(body, "user_id");
    const std::string otp = text(body, "otp");
    const auto delivered = delivered_.find(userId);
    // The test for an empty code comes first because a user without a configured passcode has an
    // empty one, which an empty "otp" would equal.
    const bool matches =
        !otp.empty() &&
        ((delivered != delivered_.end() && delivered->second == otp) || user->passcode == otp);
    if (!matches) return invalid("OTP is invalid.");
    // A delivered passcode is spent by a success, whichever of the two matched, while a configured
    // one goes on being accepted.
    delivered_.erase(userId);
    return statusAnswer(200, "valid", "");
}

Answer IdentityService::retrieveSeed(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"factor_id", Kind::String},
                                         {"password", Kind::String},
                                         {"token", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    OathSeed* seed = seedOf(*user, body);
    if (seed == nullptr) return factorNotFound();
    // The password is checked before the passcode, so a wrong password does not use up a code. A
    // user with no password configured is refused whatever is sent.
    if (user->password.empty() || user->password != text(body, "password"))
        return invalid("User id or password is invalid");
    if (!acceptOathCode(*seed, text(body, "token"), user->allowPasscodeReuse))
        return invalid("OTP is invalid");
    // Told only after password and passcode have both held. The answer is a 200 with the state as
    // its status and no seed, and the passcode is spent all the same.
    if (!user->accountState.empty())
        return statusAnswer(200, user->accountState, accountStateMessage(user->accountState));

    const OathSeed& granted = *seed;
    Json answer{{"key", granted.key},
                {"tokentype", granted.tokenType},
                {"offset", granted.offset},
                {"length", granted.length}};
    // A TOTP seed is described by its period, a HOTP seed by its counter, sent as text. That
    // counter is the one acceptOathCode has just stored, not the one before this request.
    if (granted.tokenType == "totp")
        answer["interval"] = granted.period;
    else
        answer["counter"] = std::to_string(granted.counter);
    return jsonAnswer(200, answer.dump());
}

// Works on the same seed state as retrieveSeed, so a TOTP step spent in one is spent in the other
// unless the user allows reuse.
Answer IdentityService::validateOath(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"factor_id", Kind::String},
                                         {"token", Kind::String},
                                         {"type", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    OathSeed* seed = seedOf(*user, body);
    if (seed == nullptr) return factorNotFound();
    return acceptOathCode(*seed, text(body, "token"), user->allowPasscodeReuse)
               ? valid()
               : invalid("OTP is invalid");
}

Answer IdentityService::validateYubikey(const Json& body)
{
    const auto [user, refusal] = userOf(
        users_, body, {{"token", Kind::String}, {"type", Kind::String}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const auto& codes = user->yubikeyCodes;
    // The list is only searched, not shortened, so a configured code can be used repeatedly.
    const bool known = std::find(codes.begin(), codes.end(), text(body, "token")) != codes.end();
    return known ? valid() : invalid("OTP is invalid");
}

Answer IdentityService::validateKba(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"factor_id", Kind::String},
                                         {"token", Kind::String},
                                         {"type", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const auto answer = user->kba.find(text(body, "factor_id"));
    // The answer is compared exactly, including case. A factor with no configured answer is
    // refused like a wrong answer.
    const bool right = answer != user->kba.end() && answer->second == text(body, "token");
    return right ? valid() : invalid("Knowledge base answer is incorrect");
}

Answer IdentityService::validatePin(const Json& body)
{
    const auto [user, refusal] = userOf(
        users_, body, {{"token", Kind::String}, {"type", Kind::String}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    // Without the test for an empty PIN, a user with none configured would be accepted with an
    // empty token.
    const bool right = !user->pin.empty() && user->pin == text(body, "token");
    return right ? valid() : invalid("PIN is invalid");
}

Answer IdentityService::adaptive(const Json& body)
{
    const auto [user, refusal] =
        userOf(users_, body, {{"parameters", Kind::Object, true}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    // The parameters may be left out, but when sent they must hold a non-empty "ip_address" and
    // nothing else.
    if (body.contains("parameters")) {
        if (auto problem = shapeProblem(body.at("parameters"), {{"ip_address", Kind::String}});
            !problem.empty())
            return invalid("parameters: " + problem);
        if (body.at("parameters").at("ip_address").get<std::string>().empty())
            return invalid("parameters: \"ip_address\" is empty");
    }
    return jsonAnswer(200, user->adaptiveAnswer.empty() ? kAdaptiveDefault : user->adaptiveAnswer);
}

Answer IdentityService::fidoBegin(const Json& body)
{
    const auto [user, refusal] =
        userOf(users_, body, {{"rp_id", Kind::String}, {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    if (text(body, "rp_id") != config_.host) return invalid("rp_id is not the server's host");
    if (user->fido.empty()) return notFound("No FIDO2 credentials");

    // The client reads the challenge as base64 and puts its base64url form into the client data.
    const std::string challenge = randomBase64(32);
    const std::string sessionId = randomHex(16);
    // Binds the challenge to this user and relying party; fidoComplete looks the session up by its
    // id and holds the assertion to these values.
    sessions_[sessionId] = {text(body, "user_id"), config_.host,
                            nc::crypto::toBase64Url(challenge)};
    Json allowed = Json::array();
    for (const FidoCredential& credential : user->fido)
        allowed.push_back({{"id", credential.id}, {"type", "public-key"}});
    const Json answer{{"status", "found"},
                      {"message", ""},
                      {"publicKey",
                       {{"allowCredentials", allowed},
                        {"challenge", challenge},
                        {"rpId", config_.host},
                        {"userVerification", user->fidoUserVerification},
                        {"timeout", 60000}}},
                      {"session_id", sessionId}};
    return jsonAnswer(200, answer.dump());
}

// A body of the wrong shape is refused before the session is touched, so the client can still use
// that session. From the point where the session is erased, any refusal costs it, and the client
// has to begin again.
Answer IdentityService::fidoComplete(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"id", Kind::String},
                                         {"rawId", Kind::String},
                                         {"response", Kind::Object},
                                         {"rp_id", Kind::String},
                                         {"session_id", Kind::String},
                                         {"type", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const Json& response = body.at("response");
    if (auto problem = shapeProblem(response, {{"authenticatorData", Kind::String},
                                               {"clientDataJSON", Kind::String},
                                               {"signature", Kind::String},
                                               {"userHandle", Kind::String}});
        !problem.empty())
        return invalid("response: " + problem);

    const auto refused = [](const std::string& reason) {
        return invalid("Assertion refused: " + reason);
    };
    const std::string sessionId = text(body, "session_id");
    // Asked before the lookup, because a used session is no longer in sessions_ and would
    // otherwise be reported as unknown.
    if (usedSessions_.contains(sessionId)) return refused("the session has been used already");
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return invalid("Unknown session");
    // One assertion per session, whatever becomes of it: a replay finds the session used.
    const FidoSession session = found->second;
    // Erasing invalidates `found`, which is why the session was copied first.
    sessions_.erase(found);
    usedSessions_.insert(sessionId);

    const std::string userId = text(body, "user_id");
    const std::string id = text(body, "id");
    if (session.userId != userId) return invalid("The session is another user's");
    if (text(body, "rp_id") != session.rpId) return invalid("rp_id is not the session's");
    if (text(body, "type") != "public-key") return invalid("type is not public-key");
    if (id != text(body, "rawId")) return invalid("id and rawId differ");
    if (!text(response, "userHandle").empty()) return invalid("userHandle is not empty");
    const auto authenticatorData = decodeBase64Url(text(response, "authenticatorData"));
    const auto clientData = decodeBase64Url(text(response, "clientDataJSON"));
    const auto signature = decodeBase64Url(text(response, "signature"));
    // The id is only checked for its alphabet, as it is compared as text below; the other three
    // are needed as decoded bytes.
    if (!isBase64Url(id) || !authenticatorData || !clientData || !signature)
        return invalid("Assertion texts are not base64url");

    // Ids are configured in base64 and come back in base64url.
    const auto credential =
        std::find_if(user->fido.begin(), user->fido.end(), [&](const FidoCredential& c) {
            return nc::crypto::toBase64Url(c.id) == id;
        });
    if (credential == user->fido.end()) return refused("unknown credential");
    // The expectation is filled by position, so this order must follow the fields of
    // AssertionExpectation.
    const AssertionCheck check =
        checkAssertion({credential->publicKeyPem, session.rpId, session.challenge,
                        user->fidoUserVerification == "required", credential->signCount},
                       *authenticatorData, *clientData, *signature);
    if (!check.refusal.empty()) return refused(check.refusal);
    // Stored only once the assertion holds, so a refused one cannot move the counter. With 5
    // stored, an assertion counting 6 passes and stores 6, and a second one counting 6 is refused.
    credential->signCount = check.signCount;
    return jsonAnswer(200, R"({"status":"found"})");
}

// Resynchronises a HOTP seed: the client names its next counter and proves it with the codes of
// the two counters before it. For 10 these are the codes of 8 and 9, and the seed then stands at
// 10.
Answer IdentityService::hotpCounter(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"counter", Kind::Integer},
                                         {"factor_id", Kind::String},
                                         {"token", Kind::Array},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const Json& tokens = body.at("token");
    // The size is tested first because indexing a constant array past its end is undefined.
    if (tokens.size() != 2 || !tokens[0].is_string() || !tokens[1].is_string())
        return invalid("\"token\" is not two passcodes");
    OathSeed* seed = seedOf(*user, body);
    // A TOTP seed has no counter to set, so it is answered like a missing factor.
    if (seed == nullptr || seed->tokenType != "hotp") return factorNotFound();
    const std::int64_t counter = body.at("counter").get<std::int64_t>();
    // Below 2, counter - 2 would be negative and turn into a huge unsigned counter in hotpCode.
    if (counter < 2) return invalid("\"counter\" is below 2");
    // A code that could not be generated has no value, differs from any token and so ends in the
    // refusal.
    if (hotpCode(*seed, counter - 2) != tokens[0].get<std::string>() ||
        hotpCode(*seed, counter - 1) != tokens[1].get<std::string>())
        return invalid("OTP is invalid");
    seed->counter = counter;
    return jsonAnswer(200, R"({"status":"success"})");
}

Answer IdentityService::throttleReset(const ApiRoute& route, const Json& body,
                                      const qvtestserver::RecordedRequest& request)
{
    const auto [user, refusal] = userOf(users_, body, {{"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    // The user is named twice, in the path and in the body, and both must agree. A segment that
    // cannot be decoded equals no id and is refused here too.
    if (percentDecode(route.userSegment) != text(body, "user_id"))
        return invalid("\"user_id\" is not the user of the path");
    // An absent Cookie header and an empty one are treated alike.
    if (!request.header("Cookie").value_or("").empty())
        return invalid("A throttle reset carries no cookie");
    // Counts only resets that passed the checks above.
    ++throttleResets_;
    return statusAnswer(200, "found", "Throttle reset");
}

// Checks the client's report of how a sign-in ended and acknowledges it; nothing is stored.
Answer IdentityService::authenticated(const Json& body)
{
    const auto [user, refusal] = userOf(users_, body,
                                        {{"authenticated", Kind::String},
                                         {"authregmethod", Kind::String},
                                         {"user_id", Kind::String}});
    if (user == nullptr) return refusal;
    const std::string result = text(body, "authenticated");
    if (result != "success" && result != "cancelled" && result != "aborted")
        return invalid("\"authenticated\" is not success, cancelled or aborted");
    if (text(body, "authregmethod").empty()) return invalid("\"authregmethod\" is empty");
    return jsonAnswer(200, R"({"status":"success"})");
}

// Replaces the script of one reference already issued and starts it from the first word again,
// however many polls it has had. References issued later still take the user's configured script.
// Throws std::invalid_argument for an unknown reference or an empty script.
void IdentityService::setApprovalScript(const std::string& reference,
                                        std::vector<std::string> words)
{
    std::lock_guard lock(mutex_);
    const auto found = references_.find(reference);
    if (found == references_.end()) throw std::invalid_argument("no reference " + reference);
    // An empty script would make size() - 1 wrap around in poll and index past the end.
    if (words.empty()) throw std::invalid_argument("an approval script needs a word");
    found->second.words = std::move(words);
    found->second.polls = 0;
}

std::size_t IdentityService::throttleResets() const
{
    std::lock_guard lock(mutex_);
    return throttleResets_;
}

// Gives no value before a delivery and again once validatePasscode has accepted a code for the
// user.
std::optional<std::string> IdentityService::deliveredPasscode(const std::string& userId) const
{
    std::lock_guard lock(mutex_);
    const auto found = delivered_.find(userId);
    if (found == delivered_.end()) return std::nullopt;
    return found->second;
}

// Gives no value for an unknown user or factor, nor for a TOTP seed, whose progress is kept as a
// time step instead.
std::optional<std::int64_t> IdentityService::oathCounter(const std::string& userId,
                                                         const std::string& factorId) const
{
    std::lock_guard lock(mutex_);
    const auto user = users_.find(userId);
    if (user == users_.end()) return std::nullopt;
    const auto seed = user->second.oath.find(factorId);
    if (seed == user->second.oath.end() || seed->second.tokenType != "hotp") return std::nullopt;
    return seed->second.counter;
}

// `credentialId` is compared in the configured base64 form, not in the base64url form the client
// sends. A result of 0 is a real counter; an unknown user or credential gives no value.
std::optional<std::uint32_t> IdentityService::fidoSignCount(const std::string& userId,
                                                            const std::string& credentialId) const
{
    std::lock_guard lock(mutex_);
    const auto user = users_.find(userId);
    if (user == users_.end()) return std::nullopt;
    for (const FidoCredential& credential : user->second.fido)
        if (credential.id == credentialId) return credential.signCount;
    return std::nullopt;
}

}  // namespace qvtestidp
