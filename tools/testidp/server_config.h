// What a test identity server knows: the client URL it stands behind, its API ids and secrets, the
// checks it makes on requests, and its users with their factors and secrets.
//
// Texts that the server hands out as JSON (factor objects, the adaptive answer) are kept as JSON
// texts and sent as they are, so that a test can also hand out malformed ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvtestidp {

// The OATH seed of one factor: what the seed endpoint hands out and what passcodes are checked
// against (HMAC-SHA1, RFC 4226 and 6238).
struct OathSeed {
    std::string key;                  // Base32, upper case
    std::string tokenType = "totp";   // "totp" or "hotp"
    std::int64_t period = 30;         // "totp": seconds per time step
    std::int64_t counter = 0;         // "hotp": the last counter consumed
    // "totp": minutes accepted on either side of now; "hotp": counters looked ahead.
    std::int64_t offset = 0;
    std::int64_t length = 6;          // digits of a passcode
    // "totp": the last time step a passcode was accepted for (-1: none yet), which the running
    // server keeps as it keeps a "hotp" counter: a code of that step or an earlier one is refused.
    std::int64_t lastTimeStep = -1;
};

struct FidoCredential {
    std::string id;  // the credential id in standard base64, as begin hands it out
    // The ES256 (P-256) public key in PEM that assertions of this credential must verify with.
    // Empty: every assertion of the credential is refused.
    std::string publicKeyPem;
    // The authenticator's signature counter last accepted: a later assertion must carry a
    // greater one, unless both are 0 (an authenticator that keeps no counter).
    std::uint32_t signCount = 0;
};

struct UserConfig {
    std::vector<std::string> factors;  // JSON texts of the factor objects of the factor list
    std::string password;              // empty: no password is accepted
    std::map<std::string, OathSeed> oath;  // by factor id
    std::string pin;                       // empty: no PIN is accepted
    std::map<std::string, std::string> kba;  // answers by question id
    std::vector<std::string> yubikeyCodes;
    std::vector<FidoCredential> fido;
    // What begin asks of the key: "preferred", "required" (assertions without the user verified
    // are refused) or "discouraged".
    std::string fidoUserVerification = "preferred";
    // The poll answers of each push or link request of the user, in order; the last one repeats.
    // "WRONG" is answered as not_found. Empty: a single "ACCEPTED".
    std::vector<std::string> approvalScript;
    // The passcode that delivery by call, SMS, e-mail, push or help desk "sends"; empty: a new
    // random 6-digit passcode each time (TestIdentityServer::deliveredPasscode).
    std::string passcode;
    // JSON text of the adaptive answer; empty: a "Continue" verdict suggesting the password.
    std::string adaptiveAnswer;
    // "password_expired", "must_change_password" or "lock_out": the seed endpoint answers with
    // this account state instead of the seed once password and passcode are right. Empty: none.
    std::string accountState;
    // Off (as identity servers do): an OATH passcode is accepted once; the same code again, or a
    // "totp" code of a time step no later than the last one accepted, is refused as a wrong
    // passcode is. On: a "totp" code passes as often as its window lasts (a "hotp" code stays
    // once-only, its counter moves on).
    bool allowPasscodeReuse = false;
};

struct ServerConfig {
    // The host of the URL clients are configured with, "127.0.0.1" or "localhost": with the port it
    // is the realm when the URL has no path, and it is the FIDO relying-party id.
    std::string host = "127.0.0.1";
    // The path of the URL clients are configured with, exactly: "/R", "/R/", "/a/R" or "" (none).
    // API requests arrive at this path followed by "/api/<version>/...". The realm that requests
    // are signed with follows from the whole URL as the client works it out: the last path
    // segment, the next-to-last when the URL ends in "/", the host and port without a path.
    std::string urlPath = "/qvrealm";
    std::map<std::string, std::string> apiSecrets;  // hexadecimal secret by API id
    std::vector<std::string> apiVersions = {"v1", "v2"};  // versions served
    // Refuse a request whose X-QV-Ext-Date is more than 5 minutes away from the server's clock
    // (the machine's system clock). Off for clients on a clock of their own.
    bool checkFreshness = true;
    // Refuse a request whose X-Request-ID differs from the first one the server saw: one client
    // process sends one id.
    bool sameRequestId = true;
    // What the User-Agent must begin with, before " (".
    std::string userAgentProduct = "Quorvane Velkora for Windows 26.00.02";
    // Off: every signed API request gets the answer of a realm whose API is disabled.
    bool apiEnabled = true;
    // The node named in the INGRESSCOOKIE of push answers; empty: no cookie is set.
    std::string ingressNode = "node-1";
    std::map<std::string, UserConfig> users;  // by exact user id
    // Real time added before the answer of every request of an endpoint, by the endpoint's name
    // (endpointName of test_identity_server.h), as a slow server would take.
    std::map<std::string, std::chrono::milliseconds> answerDelays;
};

}  // namespace qvtestidp
