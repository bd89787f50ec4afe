// Machine profiles of the LogonUI stand-in: a JSON document that describes the simulated machine
// a session runs on, and its application to the machine (platform/sim).
//
//   {
//     "computer_name": "QV-WKS01",         optional; the NetBIOS name (1 to 15 characters)
//     "local_system": true,                optional, default true: the process runs as
//                                          LocalSystem; false needs "process_user"
//     "process_user": "demo",              the local account the process runs as otherwise
//     "os_version": "10.0.19045",          optional; major.minor.build of the version record
//     "local_accounts": [                  optional
//       {"name": "demo", "password": "...", "enabled": true,     "enabled" optional
//        "password_state": "must_change"}  optional: "must_change", "change_required" or
//     ],                                   "expired"; absent, the password is in order
//     "registry": [                        optional; values below HKEY_LOCAL_MACHINE
//       {"key": "SOFTWARE\\Vendor", "name": "Value", "type": "REG_SZ", "value": "text"}
//     ],                                   REG_SZ and REG_EXPAND_SZ take a text, REG_MULTI_SZ an
//                                          array of texts, REG_DWORD a number; "name" "" is the
//                                          key's default value
//     "identity_server": {                 optional
//       "url": "https://127.0.0.1:47443/qvrealm",    becomes the host of every API of the
//                                                    configuration
//       "ca_path": "idp-ca.pem"                      optional; the configuration's
//                                                    ssl_certificate_path, relative to the
//                                                    machine root unless absolute
//     },
//     "configuration": { ... },            optional; the configuration document qvconf writes
//                                          into .qvconf; absent or null: no .qvconf is written
//     "log_level": 4,                      optional, 0 to 6; stored with the configuration
//     "domain": {                          optional; the computer is joined to this domain
//       "flat_name": "CORP", "dns_name": "corp.example.com",
//       "unreachable": 1355,               optional; its controllers fail with this error
//       "trusted": [                       optional; domains it trusts
//         {"flat_name": "EMEA", "dns_name": "emea.corp.example.com", "unreachable": 1355}
//       ]
//     },
//     "azure_ad_joined": false,            optional; joined to Azure AD too
//     "domain_accounts": [                 optional; "upn", "dn", "password" (default "") and
//       {"domain": "CORP", "name": "jdoe", "password_state" (as a local account's) optional
//        "upn": "jdoe@corp.example.com",
//        "sid": "S-1-5-21-...", "dn": "CN=jdoe,CN=Users,DC=corp,DC=example,DC=com",
//        "password": "...", "password_state": "expired"}
//     ],
//     "azure_ad_accounts": [               optional; "password" and "password_state" as a
//       {"upn": "bob@contoso.com",         domain account's
//        "short_name": "bob", "sid": "S-1-12-1-...", "password": "..."}
//     ],
//     "local_groups": {                    optional; direct memberships per account as
//       "demo": ["Administrators"],        NetUserGetLocalGroups is asked ("demo", "CORP\\jdoe")
//       "CORP\\jdoe": ["Remote Desktop Users"]
//     },
//     "computer_account": {                optional; the computer's account in the directory,
//       "dn": "CN=QV-WKS01,CN=Computers,DC=corp,DC=example,DC=com", "password": "..."
//     },                                   which it binds with as LocalSystem
//     "directory_endpoints": [             optional; where the directory servers of the
//       {"host": "corp.example.com",       simulated network are: ldap_initW(host, port) reaches
//        "port": 3268,                     the URL, which must be a loopback ldap:// URL
//        "url": "ldap://127.0.0.1:3890/"}
//     ],
//     "session": {                         optional; the session the module runs in (default:
//       "remote": true,                    local, active, no user, no client address)
//       "connect_state": 0,                optional, 0 to 9 (WTS_CONNECTSTATE_CLASS), default 0
//                                          (WTSActive); 4 is WTSDisconnected
//       "domain": "CORP", "user": "jdoe",  optional; the session's user
//       "client_family": 2,                optional, 0 to 65535; the Windows address family of
//                                          the Remote Desktop client: 2 IPv4, 23 IPv6, default 0
//       "client_address": "192.168.7.21"   the client's address in the form of its family; only
//     },                                   with family 2 or 23, and needed there
//     "smart_cards": {                     optional; the smart-card service's machine
//       "back_end": "simulated",           optional: "simulated" (the default; readers and cards
//                                          as below) or "pcsc-lite" (the readers and cards of the
//                                          pcscd the process reaches through libpcsclite.so.1;
//                                          "readers" then only give device types, and a card's
//                                          certificates are its type's)
//       "card_types": [                    the card database: ATR (hex, blanks allowed) to
//         {"name": "Corp Card",            card type, and its provider; "key_storage" optional,
//          "atr": "3B 02 43 43",           default true (false: the provider's key storage
//          "provider": "Corp Provider",    cannot be opened)
//          "key_storage": true,
//          "certificates": [...],          "pcsc-lite" only, optional: the certificates of a card
//                                          of this type, as a card's below
//          "pin": "..."}                   "pcsc-lite" only, optional, default empty: the PIN of a
//       ],                                 card of this type, which the LSA checks (never printed)
//       "readers": [                       in the order they are plugged in
//         {"name": "Reader A",
//          "device_type": 32,              optional, default 32 (USB); 256 NFC; 128 TPM and
//                                          1024 NGC readers hold virtual cards
//          "card": {                       optional; "simulated" only
//            "atr": "3B 02 43 43",
//            "unresponsive": false,        optional; connections to the card fail
//            "pin": "...",                 optional, default empty: the card's PIN, which the
//                                          LSA's certificate logon checks (never printed)
//            "pin_tries": 3,               optional, 0 to 15, default 3: the PIN tries left (0: a
//                                          blocked card); the card's limit, which the right PIN
//                                          restores, is 3, or pin_tries when that is higher
//            "pin_min_length": 4,          optional, 1 to 127, defaults 4 and 16: the PIN lengths
//            "pin_max_length": 16,         (UTF-16 units) the card's driver takes; a PIN outside
//                                          them is refused as a wrong PIN without using a try.
//                                          The minimum is at most the maximum, and "pin" (when
//                                          set) lies within them
//            "inserted": true,             optional, default true; false: the card is not in the
//                                          reader at the start (the script's "card insert READER"
//                                          puts it in)
//            "certificates": [             user certificates, made when the profile is applied
//              {"upn": "alice@corp.example", "container": "ctr-1"}
//            ]}}                           "upn" optional (none: no UPN); "container" optional
//       ]                                  (none: no key information)
//     },
//     "security_keys": [                   optional; the machine's software FIDO2 security keys
//       {"name": "Demo key",               (platform/sim/security_keys.h); each name used once
//        "transport": "usb",               optional: "usb" (the default) or "nfc"
//        "plugged": true,                  optional, "usb" only, default true: plugged in at the
//                                          start (else the script's "key NAME plug" plugs it in)
//        "reader": "NFC Reader",           "nfc" only, and needed there: the key is the card of
//                                          this reader of "smart_cards" (the simulated back end;
//                                          the reader gives no card of its own); it lies on the
//                                          reader at the start, and the script's "card remove
//                                          READER" and "card insert READER" lift and tap it
//        "fido2": true,                    optional, default true; false: a U2F-only key
//        "versions": ["FIDO_2_0"],         optional, default ["FIDO_2_0"]: getInfo's versions,
//                                          one or more of "U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE"
//                                          and "FIDO_2_1" (an NFC applet answers SELECT with the
//                                          highest of them)
//        "extensions": ["hmac-secret"],    optional, default ["hmac-secret"]: getInfo's
//                                          extensions, from "hmac-secret", "credProtect",
//                                          "credBlob", "largeBlobKey" and "minPinLength"; []: none
//        "pin": "1234",                    optional; absent: the key supports no PIN; null: it
//                                          supports one, none is set; a non-empty text: the PIN
//                                          set (never printed)
//        "pin_tries": 8,                   optional, 0 to 8, default 8, only with a PIN set: the
//                                          tries left (0: blocked)
//        "presence": "touch",              optional: "touch" (the default: given whenever asked),
//                                          "wait" (only a touch gives it: the script's "key NAME
//                                          touch") or "never"
//        "presence_timeout_ms": 30000,     optional, 0 to 86400000, default 30000: how long a
//                                          request waits for presence on the steady clock; 0: no
//                                          limit
//        "credentials": [                  optional
//          {"rp_id": "127.0.0.1",          needed: the relying party's id
//           "id": "QtQQ/GTk...=",          optional: the credential id in standard base64 with
//                                          its "=" fill (canonical); absent: 32 random bytes
//           "private_key": "-----BEGIN PRIVATE KEY-----\n...",
//                                          optional: its P-256 private key in PEM; absent: a new
//                                          random one
//           "resident": false,             optional, default false
//           "user": "keydemo",             optional: the user's name; its UTF-8 bytes are the
//                                          user handle
//           "sign_count": 0}               optional, 0 to 4294967295, default 0: the counter
//        ]}                                before the first assertion
//     ],
//     "webauthn": {                        optional; the WebAuthn service behind the run-time
//                                          library "webauthn" (platform/sim/webauthn.h)
//       "api_version": 4,                  optional, 0 to 4294967295, default 4; 0: a system
//                                          whose API offers nothing usable
//       "outcomes": [                      optional; what the dialog of each get-assertion does,
//                                          in order; once they are played, the dialog asks the
//                                          machine's plugged USB keys in plug order
//         {"dialog": "key", "key": "Demo key", "pin": "1234"},
//                                          that key of "security_keys" gives the assertion;
//                                          "pin" optional: the PIN the dialog gives when the
//                                          options require user verification
//         {"dialog": "result", "result": "0x800704C7"},
//                                          the call answers that HRESULT without an assertion: a
//                                          number from -2147483648 to 4294967295 (1223: a
//                                          positive Win32 code, as some systems answer) or "0x"
//                                          and 1 to 8 hexadecimal digits
//         {"dialog": "no_assertion"},      the call succeeds without an assertion
//         {"dialog": "held_open"}          the dialog stays open until it is cancelled or the
//       ]                                  options' time-out passes
//     },
//     "biometric_units": [                 optional; the biometric framework's units in the
//       {"factor": "fingerprint",          order it lists them; "factor" is "fingerprint",
//        "unit_id": 1}                     "facial" or "voice", "unit_id" 1 to 4294967295 and
//     ],                                   used once
//     "biometric_enrolments": [            optional; who enrolled what in the system pool, one
//       {"sid": "S-1-5-21-...",            entry per account; "factors" is a non-empty array of
//        "factors": ["fingerprint"]},      the factor names above
//       {"account": "CORP\\jdoe",          instead of "sid" (exactly one of the two): the account
//        "factors": ["facial"]}            as the machine's account lookups read a name ("demo",
//     ],                                   "CORP\\jdoe", a UPN), its SID found once the accounts
//                                          are made
//     "lsa": {                             optional; the simulated LSA's rules
//       "minimum_password_length": 8       0 to 32767, default 0: a change-password request whose
//     },                                   new password is shorter is refused
//                                          (STATUS_PASSWORD_RESTRICTION)
//     "user_array": false,                 optional, default true: LogonUI hands the provider
//                                          the machine's users (its local accounts, then the
//                                          domain accounts above) before Advise; false: none
//     "clocks": {                          optional; absent members leave a clock on real time
//       "system_time": "2026-12-14T09:30:00Z",  the system time (UTC) stands still here; also
//                                          seconds since 1970 as a number; a fraction of a
//                                          second is allowed in either form
//       "system_time_offset": -3600,       instead of "system_time": seconds (a fraction allowed)
//                                          added to the real time, which the system time follows
//       "monotonic_rate": 20               0.001 to 1000000: the steady clock (whose waits time
//     }                                    the push polls) and the uptime run this many times as
//   }                                      fast as real time
//
// Members not listed are refused, so that a misspelt one does not go unnoticed. Passwords of the
// accounts and of the computer's directory account are never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "tools/logonui/user_reach.h"

namespace qvlogonui {

// A profile that cannot be read or applied; the message names the member at fault.
class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "password_state" of an account.
enum class ProfilePasswordState { Normal, MustChange, ChangeRequired, Expired };

struct ProfileAccount {
    std::string name;
    std::string password;
    bool enabled = true;
    ProfilePasswordState passwordState = ProfilePasswordState::Normal;
};

struct ProfileRegistryValue {
    std::string key;
    std::string name;
    std::uint32_t type = 0;  // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ or REG_DWORD
    std::vector<std::string> texts;  // one text, or the texts of a REG_MULTI_SZ
    std::uint32_t number = 0;        // REG_DWORD
};

struct ProfileDirectoryEndpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string url;
};

struct ProfileVersion {
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint32_t build = 19045;
};

struct ProfileDomain {
    std::string flatName;
    std::string dnsName;
    std::uint32_t unreachable = 0;  // 0: reachable
};

struct ProfileDomainAccount {
    std::string domain;
    std::string name;
    std::string upn;
    std::string sid;
    std::string dn;
    std::string password{};
    ProfilePasswordState passwordState = ProfilePasswordState::Normal;
};

struct ProfileAzureAdAccount {
    std::string upn;
    std::string shortName;
    std::string sid;
    std::string password{};
    ProfilePasswordState passwordState = ProfilePasswordState::Normal;
};

struct ProfileLocalGroups {
    std::string account;
    std::vector<std::string> groups;
};

struct ProfileComputerAccount {
    std::string dn;
    std::string password;
};

struct ProfileSession {
    bool remote = false;
    std::uint32_t connectState = 0;  // a WTS_CONNECTSTATE_CLASS
    std::string domain;
    std::string user;
    std::uint16_t clientFamily = 0;  // Windows address family: 2 IPv4, 23 IPv6
    std::string clientAddress;
};

// ---- Smart cards ----
struct ProfileSmartCardCertificate {
    std::string upn;                       // empty: the certificate has no UPN
    std::optional<std::string> container;  // none: no key information
};

struct ProfileSmartCardType {
    std::string name;
    std::vector<std::uint8_t> atr;
    std::string provider;
    bool keyStorage = true;
    // The key storage of this type's cards in pcscd's readers (the pcsc-lite back end only).
    std::vector<ProfileSmartCardCertificate> certificates{};
    std::string pin{};  // the PIN of this type's cards in pcscd's readers
};

struct ProfileSmartCard {
    std::vector<std::uint8_t> atr;
    bool unresponsive = false;
    std::vector<ProfileSmartCardCertificate> certificates;
    // The security key of "security_keys" this card is (an NFC key on its reader); none for a
    // card of "smart_cards".
    std::optional<std::string> securityKey{};
    std::string pin{};
    std::uint32_t pinTries = 3;  // left; 0: blocked
    bool inserted = true;        // false: known to the profile, not in the reader at the start
    // The PIN lengths the card's driver takes (qvsim::SmartCard's bounds).
    std::size_t pinMinLength = 4;
    std::size_t pinMaxLength = 16;
};

struct ProfileSmartCardReader {
    std::string name;
    std::uint32_t deviceType = 32;
    std::optional<ProfileSmartCard> card;
};

enum class ProfileSmartCardBackEnd { Simulated, PcscLite };

struct ProfileSmartCards {
    ProfileSmartCardBackEnd backEnd = ProfileSmartCardBackEnd::Simulated;
    std::vector<ProfileSmartCardType> cardTypes;
    std::vector<ProfileSmartCardReader> readers;
};
// ---- end of smart cards ----

// ---- Security keys and the WebAuthn service ----
struct ProfileSecurityKey {
    qvsim::SecurityKey key;  // an NFC key is a card (qvsim::SecurityKeyTransport::Card)
    std::string reader;      // an NFC key's reader
    std::vector<qvsim::SecurityKeyCredential> credentials;
};

struct ProfileWebAuthn {
    std::optional<std::uint32_t> apiVersion;
    std::vector<qvsim::WebAuthnOutcome> outcomes;
};
// ---- end of security keys ----

struct ProfileBiometricUnit {
    std::uint32_t factor = 0;  // WINBIO_TYPE_*
    std::uint32_t unitId = 0;
};

struct ProfileBiometricEnrolment {
    std::string sid;      // or, when empty,
    std::string account;  // the account whose SID the machine gives once its accounts are made
    std::uint32_t factors = 0;  // a mask of WINBIO_TYPE_*
};

struct ProfileClocks {
    // The system time in 100-nanosecond ticks since 1970, held there; or the offset from the
    // real time in ticks. At most one of them.
    std::optional<std::int64_t> systemTime;
    std::optional<std::int64_t> systemTimeOffset;
    std::optional<double> monotonicRate;
};

struct MachineProfile {
    std::optional<std::string> computerName;
    bool localSystem = true;
    std::string processUser;
    std::optional<ProfileVersion> osVersion;
    std::vector<ProfileAccount> localAccounts;
    std::vector<ProfileRegistryValue> registry;
    std::string identityServerUrl;
    std::string identityServerCa;
    std::optional<std::string> configuration;  // the document's JSON text
    std::optional<int> logLevel;
    std::optional<ProfileDomain> domain;
    std::vector<ProfileDomain> trustedDomains;
    bool azureAdJoined = false;
    std::vector<ProfileDomainAccount> domainAccounts;
    std::vector<ProfileAzureAdAccount> azureAdAccounts;
    std::vector<ProfileLocalGroups> localGroups;
    std::optional<ProfileComputerAccount> computerAccount;
    std::vector<ProfileDirectoryEndpoint> directoryEndpoints;
    std::optional<ProfileSession> session;
    std::optional<ProfileSmartCards> smartCards;
    std::vector<ProfileSecurityKey> securityKeys;
    std::optional<ProfileWebAuthn> webAuthn;
    std::vector<ProfileBiometricUnit> biometricUnits;
    std::vector<ProfileBiometricEnrolment> biometricEnrolments;
    std::optional<std::size_t> minimumPasswordLength;  // "lsa"
    ProfileClocks clocks;
    bool userArray = true;
};

// Throws ProfileError.
MachineProfile parseProfile(const std::string& text);
MachineProfile loadProfile(const std::string& path);

// The profile qvlogonui uses when none is given (tools/logonui/default_profile.json): a
// workstation running as LocalSystem, one local account, and a configuration that points at the
// test identity server on https://127.0.0.1:47443/qvrealm with its CA in <machine root>/idp-ca.pem.
// Its configuration keeps no OATH seeds ("store_seeds" false), so that a user with an OATH method
// and no cached seed is offered all its methods, push included; its steady clock runs ten times
// as fast as real time, so that the push polls' waits pass quickly.
const std::string& defaultProfileText();

// The configuration document the profile has qvconf write, with the identity server's URL and CA
// path put in; empty when the profile has no configuration. `machineRoot` resolves a relative CA
// path.
std::string configurationDocument(const MachineProfile& profile, const std::string& machineRoot);

// What applying a profile made that the session needs later: the card of each simulated reader
// (its certificates made then; an NFC key's card too; also a card the profile leaves out of its
// reader at the start), by the reader's name, so that the user can take it out and put the same
// card back, with the PIN tries the profile gives it (SessionOptions::readerCards).
struct AppliedProfile {
    std::map<std::string, qvsim::SmartCard> readerCards;
};

// Sets the simulated machine up as the profile says: its clocks, computer name, version record, local
// accounts, the domain with its trusted domains, accounts, local groups and computer account, the
// Azure AD join, the directory endpoints, the session, the security keys with their credentials,
// the smart-card readers, cards (their certificates made then) and card database, the WebAuthn
// service, the biometric units and enrolments (an enrolment by account name enrolling the SID the
// machine gives that account), the LSA's rules, registry values,
// the configuration with its log level
// (checked by the module's reader first), written as the installer does, as LocalSystem, through
// qvconf's library into the program-data folder of the machine root, which must be set; and last
// the process's user. Throws ProfileError for what the machine refuses.
AppliedProfile applyProfile(const MachineProfile& profile);

// The security keys and card readers the profile puts within the user's reach (user_reach.h).
UserReach userReach(const MachineProfile& profile);

}  // namespace qvlogonui
