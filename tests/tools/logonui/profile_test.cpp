// What qvlogonui reads before a session: machine profiles (what a profile may say, how each
// refusal names its member, and a profile applied to the simulated machine, the configuration
// read back through qvconf's library) and scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/biometrics/enrolment.h"
#include "devices/biometrics/session.h"
#include "directory/domain/domain_join.h"
#include "directory/domain/name_translation.h"
#include "directory/ldap/ldap_ad.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/ntsecapi.h"
#include "platform/registry.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/identity.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "platform/sim/system_info.h"
#include "platform/user32.h"
#include "runtime/registry_key.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/test_directory.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/script.h"
#include "tools/qvconf/qvconf.h"
#include "user_records/user/user.h"
#include "user_records/user_directory/distinguished_name.h"
#include "user_records/user_directory/local_groups.h"

namespace {

using qvlogonui::MachineProfile;
using qvlogonui::ProfileError;
using qvlogonui::ScriptError;
using qvtest::raised;
using json = nlohmann::json;

// ---- Profiles -----------------------------------------------------------------------------------

TEST(Profile, DefaultProfileIsALocalSystemWorkstationWithOneAccountAndTheTestServer)
{
    // The built-in text goes through the same parser as a user's profile, so a default that breaks
    // a parser rule throws here before any of the checks below.
    const MachineProfile profile = qvlogonui::parseProfile(qvlogonui::defaultProfileText());
    EXPECT_EQ(profile.computerName, "QV-WKS01");
    EXPECT_TRUE(profile.localSystem);
    // The version is optional in a profile, so the test stops here when it is absent; the two
    // lines below dereference it.
    ASSERT_TRUE(profile.osVersion);
    EXPECT_EQ(profile.osVersion->major, 10u);
    EXPECT_EQ(profile.osVersion->minor, 0u);
    // Stops the test unless there is exactly one account, which is what makes the index on the
    // next line valid.
    ASSERT_EQ(profile.localAccounts.size(), 1u);
    EXPECT_EQ(profile.localAccounts[0].name, "demo");
    EXPECT_EQ(profile.identityServerUrl, "https://127.0.0.1:47443/qvrealm");
    EXPECT_EQ(profile.identityServerCa, "idp-ca.pem");
    EXPECT_TRUE(profile.configuration);
    EXPECT_EQ(profile.logLevel, 4);
}

struct RefusalCase {
    const char* profile;
    const char* member;  // the member the message names
};

// Carries the parameter and nothing else, because parsing needs no simulated machine. The suite is
// instantiated twice, here for the general members and further down for the biometric and LSA
// ones, and each instantiation needs its own prefix.
class ProfileRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Parses the case's profile, expects a ProfileError and looks for the member's path in its text.
// Nothing is applied, so the refusals listed for this suite have to come from the parser itself.
TEST_P(ProfileRefusal, MessageNamesTheMemberAtFault)
{
    // The text is copied into a string within this statement, so it stays valid whatever the
    // lifetime of the object that raised returns.
    const std::string message =
        raised<ProfileError>([] { qvlogonui::parseProfile(GetParam().profile); }).what();
    // The quotes are part of what is searched for, so a longer or shorter path does not match. A
    // case that expects "domain_accounts" fails if the message names "domain_accounts[0].sid",
    // because the closing quote must follow the name directly.
    EXPECT_NE(message.find(std::string("\"") + GetParam().member + "\""), std::string::npos)
        << message;
}

// Several cases sit just past a limit: REG_DWORD takes neither -1 nor 4294967296, which is 2^32,
// and os_version takes neither two nor four numbers. Others test members that depend on each
// other: local_system false needs process_user, process_user alone is refused, log_level needs a
// configuration, domain_accounts need a domain, and a client_address must suit its client_family.
// A new case belongs here when the parser can see the fault without a machine.
INSTANTIATE_TEST_SUITE_P(
    Members, ProfileRefusal,
    ::testing::Values(
        RefusalCase{R"({"computer": "QV-1"})", "computer"},
        RefusalCase{R"({"computer_name": 7})", "computer_name"},
        RefusalCase{R"({"local_system": "yes"})", "local_system"},
        RefusalCase{R"({"local_system": false})", "process_user"},
        RefusalCase{R"({"process_user": "demo"})", "process_user"},
        RefusalCase{R"({"os_version": "10.0"})", "os_version"},
        RefusalCase{R"({"os_version": "10.0.x"})", "os_version"},
        RefusalCase{R"({"os_version": "10.0.1.2"})", "os_version"},
        RefusalCase{R"({"local_accounts": {}})", "local_accounts"},
        RefusalCase{R"({"local_accounts": [{"password": "p"}]})", "local_accounts[0].name"},
        RefusalCase{R"({"local_accounts": [{"name": "a", "pass": "p"}]})",
                    "local_accounts[0].pass"},
        RefusalCase{R"({"local_accounts": [{"name": "a"}, {"name": "b", "enabled": 1}]})",
                    "local_accounts[1].enabled"},
        RefusalCase{R"({"local_accounts": [{"name": "a", "password_state": "later"}]})",
                    "local_accounts[0].password_state"},
        RefusalCase{R"({"local_accounts": [{"name": "a", "password_state": "Expired"}]})",
                    "local_accounts[0].password_state"},
        RefusalCase{R"({"local_accounts": [{"name": "a", "password_state": null}]})",
                    "local_accounts[0].password_state"},
        RefusalCase{R"({"registry": [{"type": "REG_SZ", "value": "x"}]})", "registry[0].key"},
        RefusalCase{R"({"registry": [{"key": "K", "type": "REG_BINARY", "value": "00"}]})",
                    "registry[0].type"},
        RefusalCase{R"({"registry": [{"key": "K", "type": "REG_DWORD", "value": -1}]})",
                    "registry[0].value"},
        RefusalCase{R"({"registry": [{"key": "K", "type": "REG_DWORD", "value": 4294967296}]})",
                    "registry[0].value"},
        RefusalCase{R"({"registry": [{"key": "K", "type": "REG_MULTI_SZ", "value": "x"}]})",
                    "registry[0].value"},
        RefusalCase{R"({"identity_server": {"ca_path": "ca.pem"}})", "identity_server.url"},
        RefusalCase{R"({"identity_server": {"url": "https://x", "port": 1}})",
                    "identity_server.port"},
        RefusalCase{R"({"configuration": []})", "configuration"},
        RefusalCase{R"({"log_level": 4})", "log_level"},
        RefusalCase{R"({"configuration": {}, "log_level": 7})", "log_level"},
        RefusalCase{R"({"domain": {"flat_name": "CORP"}})", "domain.dns_name"},
        RefusalCase{R"({"domain": {"flat_name": "CORP", "dns_name": "c.x", "forest": "x"}})",
                    "domain.forest"},
        RefusalCase{R"({"domain": {"flat_name": "CORP", "dns_name": "c.x", "unreachable": -1}})",
                    "domain.unreachable"},
        RefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x",
                                   "trusted": [{"dns_name": "e.x"}]}})",
                    "domain.trusted[0].flat_name"},
        RefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x",
                                   "trusted": [{"flat_name": "E", "dns_name": "e.x",
                                                "trusted": []}]}})",
                    "domain.trusted[0].trusted"},
        RefusalCase{R"({"azure_ad_joined": "yes"})", "azure_ad_joined"},
        RefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x"},
                        "domain_accounts": [{"domain": "C", "name": "jdoe"}]})",
                    "domain_accounts[0].sid"},
        RefusalCase{R"({"domain_accounts": [{"domain": "C", "name": "j", "sid": "S-1-5-1"}]})",
                    "domain_accounts"},
        RefusalCase{R"({"azure_ad_accounts": [{"short_name": "bob", "sid": "S-1-12-1"}]})",
                    "azure_ad_accounts[0].upn"},
        RefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x"},
                        "domain_accounts": [{"domain": "C", "name": "j", "sid": "S-1-5-1",
                                             "password_state": "normal"}]})",
                    "domain_accounts[0].password_state"},
        RefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x"},
                        "domain_accounts": [{"domain": "C", "name": "j", "sid": "S-1-5-1",
                                             "password": 1234}]})",
                    "domain_accounts[0].password"},
        RefusalCase{R"({"azure_ad_accounts": [{"upn": "b@c.x", "short_name": "b",
                                               "sid": "S-1-12-1", "password_state": 2}]})",
                    "azure_ad_accounts[0].password_state"},
        RefusalCase{R"({"local_groups": {"demo": "Users"}})", "local_groups.demo"},
        RefusalCase{R"({"local_groups": {"demo": [1]}})", "local_groups.demo"},
        RefusalCase{R"({"computer_account": {"password": "p"}})", "computer_account.dn"},
        RefusalCase{R"({"computer_account": {"dn": "CN=x", "pw": "p"}})",
                    "computer_account.pw"},
        RefusalCase{R"({"directory_endpoints": {}})", "directory_endpoints"},
        RefusalCase{R"({"directory_endpoints": [{"host": "corp.example.com", "port": 3268,
                       "url": "ldap://10.0.0.5:389/"}]})",
                    "directory_endpoints[0].url"},
        RefusalCase{R"({"directory_endpoints": [{"host": "corp.example.com", "port": 3268,
                       "url": "ldap://dc1.corp.example.com/"}]})",
                    "directory_endpoints[0].url"},
        RefusalCase{R"({"directory_endpoints": [{"host": "h", "port": 70000,
                       "url": "ldap://127.0.0.1:1/"}]})",
                    "directory_endpoints[0].port"},
        RefusalCase{R"({"directory_endpoints": [{"host": "h", "url": "ldap://127.0.0.1:1/"}]})",
                    "directory_endpoints[0].port"},
        RefusalCase{R"({"directory_endpoints": [{"host": "h", "port": 1, "url": "ldap://127.0.0.1:1/",
                       "tls": true}]})",
                    "directory_endpoints[0].tls"},
        RefusalCase{R"({"session": []})", "session"},
        RefusalCase{R"({"session": {"remote": 1}})", "session.remote"},
        RefusalCase{R"({"session": {"connect_state": 10}})", "session.connect_state"},
        RefusalCase{R"({"session": {"domain": 7}})", "session.domain"},
        RefusalCase{R"({"session": {"user": null}})", "session.user"},
        RefusalCase{R"({"session": {"client_family": 65536}})", "session.client_family"},
        RefusalCase{R"({"session": {"client_family": 2}})", "session.client_address"},
        RefusalCase{R"({"session": {"client_family": 2, "client_address": "::1"}})",
                    "session.client_address"},
        RefusalCase{R"({"session": {"client_family": 23, "client_address": "10.0.0.1"}})",
                    "session.client_address"},
        RefusalCase{R"({"session": {"client_address": "10.0.0.1"}})", "session.client_address"},
        RefusalCase{R"({"session": {"client": "10.0.0.1"}})", "session.client"},
        RefusalCase{R"({"clocks": []})", "clocks"},
        RefusalCase{R"({"clocks": {"rate": 20}})", "clocks.rate"},
        RefusalCase{R"({"clocks": {"system_time": "2026-12-14 09:30:00"}})", "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": "2026-02-30T09:30:00Z"}})", "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": "2026-12-14T09:30:00.Z"}})",
                    "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": "2026-12-14T09:30:00+01:00"}})",
                    "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": -1}})", "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": true}})", "clocks.system_time"},
        RefusalCase{R"({"clocks": {"system_time": 0, "system_time_offset": 30}})",
                    "clocks.system_time_offset"},
        RefusalCase{R"({"clocks": {"system_time_offset": "1h"}})", "clocks.system_time_offset"},
        RefusalCase{R"({"clocks": {"system_time_offset": 1e300}})", "clocks.system_time_offset"},
        RefusalCase{R"({"clocks": {"monotonic_rate": 0}})", "clocks.monotonic_rate"},
        RefusalCase{R"({"clocks": {"monotonic_rate": 2000000}})", "clocks.monotonic_rate"},
        RefusalCase{R"({"clocks": {"monotonic_rate": "fast"}})", "clocks.monotonic_rate"}));

// The first five profiles are well-formed JSON that the member checks refuse; the last three break
// off or go wrong around the password. The second kind matters because nlohmann's own parse errors
// quote the text read last, so passing such a message on unchanged would print the secret.
TEST(Profile, RefusalsNeverShowAPassword)
{
    for (const char* profile :
         {R"({"computer_account": {"dn": "", "password": "Mach1ne-Secret"}})",
          R"({"computer_account": {"dn": "CN=x", "password": "Mach1ne-Secret", "x": 1}})",
          R"({"computer_account": {"dn": "CN=x", "password": ["Mach1ne-Secret"]}})",
          R"({"computer_account": {"dn": 5, "password": "Mach1ne-Secret"}})",
          R"({"local_accounts": [{"name": "", "password": "Mach1ne-Secret"}]})",
          // Text the parser refuses while it reads the password, or right after it.
          R"({"local_accounts": [{"name": "a", "password": "Mach1ne-Secret)",
          R"({"local_accounts": [{"name": "a", "password": "Mach1ne-Secret\q"}]})",
          R"({"local_accounts": [{"name": "a", "password": "Mach1ne-Secret" "x"}]})"}) {
        SCOPED_TRACE(profile);
        const std::string message =
            raised<ProfileError>([&] { qvlogonui::parseProfile(profile); }).what();
        // Searching for the whole password suffices for these cases, as each profile contains it
        // unbroken; the message is printed only when the check fails.
        EXPECT_EQ(message.find("Mach1ne-Secret"), std::string::npos) << message;
    }
}

// Separates two refusals: text that does not parse, which is reported with a position, and valid
// JSON whose top level is an array, a number or null, which gets one fixed message.
TEST(Profile, TextThatIsNoJsonObjectIsRefused)
{
    // Text that is no JSON at all is refused with where the parser stopped and why.
    const struct {
        // Lines and columns count from 1. In the unfinished {"computer_name": the brace is column
        // 1, the quoted name takes 2 to 16, the colon 17 and the space 18, so the parser stops at
        // column 19, one past the end. In {} {} the second brace is at column 4.
        const char* text;
        const char* message;  // the whole message, or its start up to the parser's reason
    } cases[] = {
        {"", "the profile is not valid JSON at line 1, column 1: "},
        {"{\"computer_name\": ", "the profile is not valid JSON at line 1, column 19: "},
        {"{\n  \"computer_name\": x\n}", "the profile is not valid JSON at line 2, column 20: "},
        {"{} {}", "the profile is not valid JSON at line 1, column 4: "},
        // A number out of range: where it begins, never the number.
        {"{\"computer_name\": 1e999}", "the profile is not valid JSON at line 1, column 19: number overflow"},
        {"{\n  \"log_level\": -1e500\n}", "the profile is not valid JSON at line 2, column 16: number overflow"},
        {"[1E+400]", "the profile is not valid JSON at line 1, column 2: number overflow"},
        {"[]", "the profile is not a JSON object"},
        {"42", "the profile is not a JSON object"},
        {"null", "the profile is not a JSON object"},
    };
    // Each row is refused on its own; the trace prints the text, since several messages differ
    // only in their column.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string message =
            raised<ProfileError>([&] { qvlogonui::parseProfile(c.text); }).what();
        const std::string expected = c.message;
        // An expected text ending in a colon and a space is a prefix: the parser's reason must
        // follow it and must not be empty, but its wording is left open. Other rows are compared
        // whole, so the overflow rows also prove that the number itself is not appended.
        if (expected.ends_with(": "))
            EXPECT_TRUE(message.starts_with(expected) && message.size() > expected.size())
                << message;
        else
            EXPECT_EQ(message, expected);
    }
}

// One identity_server member as raw JSON, with the values expected in the document made from it.
// Empty strings mean that the member is left out of the profile, or that no certificate path may
// appear in the document.
struct DocumentCase {
    const char* identityServer;  // the profile's member, or "" for none
    const char* host;            // the API's host in the document written
    const char* caPath;          // its ssl_certificate_path, or "" for none
};

class ConfigurationDocument : public ::testing::TestWithParam<DocumentCase> {};

// Builds a profile around the case's member, has it turned into the configuration document with
// /machine as the base directory, and parses the result again so that members are compared rather
// than text.
TEST_P(ConfigurationDocument, IdentityServerGoesIntoEveryApiAndTheCaPath)
{
    // Two APIs, so that a change reaching only the first one fails. The outer object stays open
    // here, which lets the optional member be appended before the closing brace.
    std::string text = R"({"configuration": {"apis": [{"id": "a", "secret": "00", "host": "https://old/r"},
                                                      {"id": "b", "secret": "11", "host": "https://old/r"}]})";
    // With an empty case the member is absent altogether, and both hosts must then keep the value
    // they have in the configuration.
    if (*GetParam().identityServer != '\0')
        text += std::string(", \"identity_server\": ") + GetParam().identityServer;
    text += "}";
    // The second argument is the directory that a relative ca_path is resolved against; nothing
    // has to exist there, since the result is compared as text.
    const json document = json::parse(
        qvlogonui::configurationDocument(qvlogonui::parseProfile(text), "/machine"));
    for (const auto& api : document["apis"]) EXPECT_EQ(api["host"], GetParam().host);
    // Without a CA the member has to be missing, not present and empty.
    if (*GetParam().caPath == '\0')
        EXPECT_FALSE(document.contains("ssl_certificate_path"));
    else
        EXPECT_EQ(document["ssl_certificate_path"], GetParam().caPath);
}

// The two CA cases show how paths are joined: ca/idp.pem becomes /machine/ca/idp.pem, while the
// absolute /etc/idp.pem is kept as it is. The second case gives a URL alone, so the hosts change
// and no certificate path appears.
INSTANTIATE_TEST_SUITE_P(
    Servers, ConfigurationDocument,
    ::testing::Values(
        DocumentCase{"", "https://old/r", ""},
        DocumentCase{R"({"url": "https://127.0.0.1:1/r"})", "https://127.0.0.1:1/r", ""},
        DocumentCase{R"({"url": "https://s/r", "ca_path": "ca/idp.pem"})", "https://s/r",
                     "/machine/ca/idp.pem"},
        DocumentCase{R"({"url": "https://s/r", "ca_path": "/etc/idp.pem"})", "https://s/r",
                     "/etc/idp.pem"}));

// Fixture for the tests that apply a profile. The base class supplies the simulated machine and
// the directory the application's files go into, so these tests can look at what was written.
class ProfileOnMachine : public qvtest::SimulatedMachineTest {
protected:
    // Looks for the configuration database by file name alone and does not open it. Tests use it
    // both ways: the file must appear after a profile with a configuration, and must be absent
    // after one without it or after a refused one.
    bool qvconfExists() const { return std::filesystem::exists(appFile(".qvconf")); }
};

// Applies one profile that fills most members and then reads each part back by another route than
// the one that wrote it: the simulation's queries, Windows calls, the registry wrapper and
// qvconf's reader.
TEST_F(ProfileOnMachine, MachineTakesEveryPartOfTheProfile)
{
    // Inside the raw string a doubled backslash is JSON's escape for one, so the key is
    // SOFTWARE\QvProfile. The second registry entry has no name and therefore sets the key's
    // default value. 4294967295 is the largest number a DWORD holds.
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "computer_name": "qv-lab7",
      "local_system": false,
      "process_user": "demo",
      "os_version": "6.1.7601",
      "local_accounts": [{"name": "demo", "password": "Demo-Passw0rd"},
                         {"name": "svc", "password": "s", "enabled": false}],
      "registry": [
        {"key": "SOFTWARE\\QvProfile", "name": "Text", "type": "REG_SZ", "value": "hello"},
        {"key": "SOFTWARE\\QvProfile", "type": "REG_SZ", "value": "default"},
        {"key": "SOFTWARE\\QvProfile", "name": "Path", "type": "REG_EXPAND_SZ", "value": "%TEMP%"},
        {"key": "SOFTWARE\\QvProfile", "name": "List", "type": "REG_MULTI_SZ", "value": ["a", "b"]},
        {"key": "SOFTWARE\\QvProfile", "name": "Number", "type": "REG_DWORD", "value": 4294967295}
      ],
      "identity_server": {"url": "https://127.0.0.1:47443/qvrealm", "ca_path": "idp-ca.pem"},
      "configuration": {"conf_version": 12, "version": "v2", "platform": "windows",
                        "apis": [{"id": "demo-api", "secret": "8e5f939c"}],
                        "access_level": 0, "multiple_user": false},
      "log_level": 5
    })"));

    // The profile gives the name in lower case and the machine reports it in upper case.
    EXPECT_EQ(qvsim::computerName(), "QV-LAB7");
    const auto version = qvsim::osVersionRecord();
    EXPECT_EQ(version.majorVersion, 6u);
    EXPECT_EQ(version.minorVersion, 1u);
    EXPECT_EQ(version.buildNumber, 7601u);

    const std::string demo = qvsim::localAccountSid("demo");
    // Without this check the comparison below could hold between two empty strings, which would
    // hide a missing account and a missing process user together.
    ASSERT_FALSE(demo.empty());
    EXPECT_EQ(qvsim::processUserSid(), demo);
    HANDLE token = nullptr;
    // The domain "." stands for the local machine. The entry for demo has no enabled member, so
    // this logon also shows that an account is enabled unless the profile says otherwise.
    EXPECT_TRUE(LogonUserW(u"demo", u".", u"Demo-Passw0rd", LOGON32_LOGON_NETWORK,
                           LOGON32_PROVIDER_DEFAULT, &token));
    CloseHandle(token);
    // The password given is the right one, so the refusal can only come from the enabled flag.
    EXPECT_FALSE(LogonUserW(u"svc", u".", u"s", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT,
                            &token));
    // Read directly after the failed logon, because a later Windows call may overwrite the
    // thread's last error.
    EXPECT_EQ(GetLastError(), ERROR_ACCOUNT_DISABLED);

    const nc::RegistryKey key("SOFTWARE\\QvProfile");
    EXPECT_EQ(key.getString("Text"), "hello");
    // Reads the entry that was written without a name.
    EXPECT_EQ(key.getDefaultString(), "default");
    // The largest DWORD must come back unchanged, which a detour through a signed 32-bit number
    // could spoil.
    EXPECT_EQ(key.getDWORD("Number"), 0xFFFFFFFFu);
    // Reads a value with its type and its exact length, terminators included, neither of which the
    // string readers above show. The handle is opened and closed within each call.
    const auto raw = [&](const WCHAR* name) {
        HKEY handle = key.open(KEY_QUERY_VALUE);
        DWORD type = 0;
        BYTE data[64] = {};
        // On entry this is the buffer's capacity in bytes, on return the number of bytes stored.
        // The division below turns it into UTF-16 units; the longest value read here is 7 units,
        // or 14 bytes of the 64.
        DWORD size = sizeof data;
        RegQueryValueExW(handle, name, nullptr, &type, data, &size);
        RegCloseKey(handle);
        return std::make_pair(type, std::u16string(reinterpret_cast<const char16_t*>(data),
                                                   size / sizeof(char16_t)));
    };
    // The text must be stored unexpanded: six characters of %TEMP% and one terminator make 7
    // units. The length is passed explicitly because a string built from the pointer alone would
    // end at the first null.
    EXPECT_EQ(raw(u"Path"), std::make_pair(REG_EXPAND_SZ, std::u16string(u"%TEMP%\0", 7)));
    // Each entry ends in a null and one more closes the list, so a, null, b, null, null make 5
    // units.
    EXPECT_EQ(raw(u"List"), std::make_pair(REG_MULTI_SZ, std::u16string(u"a\0b\0\0", 5)));

    // Read back as the installer would, as LocalSystem.
    qvsim::setProcessUserSid(qvsim::LOCAL_SYSTEM_SID);
    // The process user was demo until the line above. The result holds the log level and an
    // optional document, so a database without a configuration can be told apart from a failed
    // comparison.
    const auto stored = qvconf::readConfiguration();
    EXPECT_EQ(stored.level, 5);
    ASSERT_TRUE(stored.document);
    const json document = json::parse(*stored.document);
    // The profile's API has no host of its own; the value has come from identity_server.url while
    // the profile was applied.
    EXPECT_EQ(document["apis"][0]["host"], "https://127.0.0.1:47443/qvrealm");
    // The relative ca_path has been resolved against the fixture's root directory.
    EXPECT_EQ(document["ssl_certificate_path"], root_.path() + "/idp-ca.pem");
}

// Tries the three ways a profile sets the clocks, one after another on a freshly reset machine: a
// fixed system time, an offset that follows the real clock, and monotonic clocks that run faster
// by a factor.
TEST_F(ProfileOnMachine, ClocksAreHeldOffsetOrRunFast)
{
    // One tick is 100 nanoseconds. The comparisons below count ticks from the start of 1970, not
    // from the 1601 epoch of a FILETIME.
    constexpr std::int64_t kTicks = 10'000'000;  // per second
    constexpr std::int64_t kHeld = 1797240600;   // 2026-12-14T09:30:00Z
    // Reads the real clock in the same unit: nanoseconds since 1970 divided by 100.
    const auto realTicks = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() /
               100;
    };

    // A clocks member as JSON and the system time it must hold the machine at, in ticks.
    struct HeldCase {
        const char* clocks;
        std::int64_t ticks;
    };
    // A time is accepted as UTC text or as seconds since 1970, both with fractions: .25 adds
    // 2,500,000 ticks and .5 adds 5,000,000.
    for (const HeldCase& c : {HeldCase{R"({"system_time": "2026-12-14T09:30:00Z"})", kHeld * kTicks},
                              HeldCase{R"({"system_time": "2026-12-14T09:30:00.25Z"})",
                                       kHeld * kTicks + kTicks / 4},
                              HeldCase{R"({"system_time": 1797240600.5})",
                                       kHeld * kTicks + kTicks / 2}}) {
        SCOPED_TRACE(c.clocks);
        // Each case starts from a reset machine, so a time left by the case before cannot satisfy
        // it.
        qvsim::reset();
        // The null configuration keeps the run to the clocks, as no database is written for it.
        qvlogonui::applyProfile(
            qvlogonui::parseProfile(std::string(R"({"configuration": null, "clocks": )") +
                                    c.clocks + "}"));
        EXPECT_EQ(qvsim::systemTime(), c.ticks);
        EXPECT_EQ(qvsim::systemTime(), c.ticks) << "a held system time stands still";
    }

    // An offset from the real time: a day back, following the real clock.
    qvsim::reset();
    // The real clock is read before and after the simulated one. The simulated reading must lie
    // between the two once both are shifted, so the test needs no guessed tolerance for a slow
    // run.
    const std::int64_t before = realTicks();
    qvlogonui::applyProfile(qvlogonui::parseProfile(
        R"({"configuration": null, "clocks": {"system_time_offset": -86400.5}})"));
    const std::int64_t offset = qvsim::systemTime();
    const std::int64_t after = realTicks();
    // The offset of -86400.5 seconds is 864,005,000,000 ticks back: a day of 864,000,000,000 and
    // half a second of 5,000,000. Splitting it this way keeps the arithmetic in whole numbers.
    EXPECT_GE(offset, before - 86400 * kTicks - kTicks / 2);
    EXPECT_LE(offset, after - 86400 * kTicks - kTicks / 2);

    // Monotonic clocks 1000 times as fast: a 10-second timer of the steady clock is due after
    // 10 ms of real time, and every reading keeps to the rate.
    qvsim::reset();
    qvlogonui::applyProfile(
        qvlogonui::parseProfile(R"({"configuration": null, "clocks": {"monotonic_rate": 1000}})"));
    // The C++ steady clock serves as the real yardstick here, so it must not be subject to the
    // profile's rate.
    const auto realNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    LARGE_INTEGER first{};
    LARGE_INTEGER second{};
    // Each counter reading is enclosed by two real readings. The real time between the counter
    // readings is then at least beforeSecond minus afterFirst and at most afterSecond minus
    // beforeFirst.
    const std::int64_t beforeFirst = realNs();
    QueryPerformanceCounter(&first);
    const std::int64_t afterFirst = realNs();
    // Without a window the identifier is chosen by the system and returned, and the timer's
    // message goes to this thread's queue. The period is 10,000 simulated milliseconds, or 10 real
    // ones at this rate.
    const UINT_PTR timer = SetTimer(nullptr, 0, 10'000, nullptr);
    MSG message{};
    // Blocks until the timer is due. The result 1 means an ordinary message, since 0 stands for a
    // quit message and -1 for an error.
    EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.wParam, timer);
    // A window timer repeats until it is stopped, so leaving it would keep putting messages into
    // the queue.
    KillTimer(nullptr, timer);
    const std::int64_t beforeSecond = realNs();
    QueryPerformanceCounter(&second);
    const std::int64_t afterSecond = realNs();
    // The counter is treated as nanoseconds: the next line expects at least 10,000,000,000 for the
    // 10 seconds that the timer waited.
    const std::int64_t steady = second.QuadPart - first.QuadPart;
    EXPECT_GE(steady, 10'000'000'000);
    // At this rate one real nanosecond is worth 1000 simulated ones, so the slack of 1000 on
    // either side covers the rounding of a single real nanosecond. A real gap of 10,000,000 ns
    // would give about 10,000,000,000 on the counter.
    EXPECT_GE(steady, 1000 * (beforeSecond - afterFirst) - 1000);
    EXPECT_LE(steady, 1000 * (afterSecond - beforeFirst) + 1000);
}

// Complements the parse test at the top: the default profile must also be accepted by the machine
// and by the configuration's reader, which the parser alone does not show.
TEST_F(ProfileOnMachine, DefaultProfileSetsTheMachineUp)
{
    qvlogonui::applyProfile(qvlogonui::parseProfile(qvlogonui::defaultProfileText()));
    EXPECT_EQ(qvsim::processUserSid(), qvsim::LOCAL_SYSTEM_SID);
    EXPECT_FALSE(qvsim::localAccountSid("demo").empty());
    EXPECT_TRUE(qvconfExists());
    // The level passes from the profile into the database and out through qvconf; it is the same 4
    // that the parse test expects.
    EXPECT_EQ(qvconf::readConfiguration().level, 4);
}

// A null configuration is a valid way to ask for none, unlike the array that the refusal cases
// reject.
TEST_F(ProfileOnMachine, ProfileWithoutConfigurationWritesNoDatabase)
{
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({"configuration": null})"));
    EXPECT_FALSE(qvconfExists());
}

TEST_F(ProfileOnMachine, MachineTakesTheSession)
{
    // Without the member the session stays the machine's default.
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({"configuration": null})"));
    // Taken before any session member is applied, so it shows the machine's own default: a local
    // session.
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);

    // Members left out fall back to not remote, state 0 and empty names. Family 2 comes with an
    // IPv4 address and 23 with an IPv6 one; family 5 stands without an address, which the refusal
    // cases do not allow for family 2.
    const struct {
        const char* profile;
        qvsim::Session session;
    } cases[] = {
        {R"({"session": {"remote": true, "connect_state": 4, "domain": "CORP", "user": "jdoe",
                         "client_family": 2, "client_address": "192.168.7.21"}})",
         {true, 4, "CORP", "jdoe", 2, "192.168.7.21"}},
        {R"({"session": {"remote": true, "client_family": 23, "client_address": "2001:db8::7"}})",
         {true, 0, "", "", 23, "2001:db8::7"}},
        {R"({"session": {"client_family": 5}})", {false, 0, "", "", 5, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        // The machine is not reset between the cases. The second one expects state 0 and empty
        // names after the first has set 4, CORP and jdoe, so a profile's session must replace the
        // previous one as a whole and not merge into it.
        qvlogonui::applyProfile(qvlogonui::parseProfile(c.profile));
        const qvsim::Session applied = qvsim::session();
        EXPECT_EQ(applied.remote, c.session.remote);
        EXPECT_EQ(applied.connectState, c.session.connectState);
        EXPECT_EQ(applied.domain, c.session.domain);
        EXPECT_EQ(applied.userName, c.session.userName);
        EXPECT_EQ(applied.clientFamily, c.session.clientFamily);
        EXPECT_EQ(applied.clientAddress, c.session.clientAddress);
        // The same flag has to be visible through the Windows call, which is what code outside the
        // simulation can ask.
        EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), c.session.remote ? 1 : 0);
    }
}

// The domain part of a profile: B5's local groups and the account lookups answer from it.
TEST_F(ProfileOnMachine, MachineTakesTheDomainItsAccountsAndGroups)
{
    // The keys of local_groups are account names: a bare name is a local account, and CORP\jdoe,
    // with the backslash doubled for JSON, is one of the domain. The accounts and their groups
    // come from one profile, so applying it has to make both known to the lookups below.
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "computer_name": "QV-WKS01",
      "local_accounts": [{"name": "demo", "password": "Demo-Passw0rd"}],
      "domain": {"flat_name": "CORP", "dns_name": "corp.example.com",
                 "trusted": [{"flat_name": "EMEA", "dns_name": "emea.corp.example.com",
                              "unreachable": 1722}]},
      "azure_ad_joined": true,
      "domain_accounts": [
        {"domain": "CORP", "name": "jdoe", "upn": "jdoe@corp.example.com",
         "sid": "S-1-5-21-1004336348-1177238915-682003330-1105",
         "dn": "CN=jdoe,CN=Users,DC=corp,DC=example,DC=com"}],
      "azure_ad_accounts": [{"upn": "bob@contoso.com", "short_name": "bob",
                             "sid": "S-1-12-1-1513214390-1158729012-2853151640-3049832441"}],
      "local_groups": {"demo": ["Administrators", "Users"],
                       "CORP\\jdoe": ["Remote Desktop Users"]},
      "computer_account": {"dn": "CN=QV-WKS01,CN=Computers,DC=corp,DC=example,DC=com",
                           "password": "Mach1ne-Secret"}
    })"));

    EXPECT_TRUE(nc::domain::IsComputerDomainJoined());
    EXPECT_TRUE(nc::domain::isAzureADJoined());
    // The flat name is translated by the simulated domain itself; the next line asks the same of a
    // trusted domain that is marked with an error number and gets an empty string instead of a
    // name.
    EXPECT_EQ(nc::domain::GetDnsNameFromFlatName("CORP"), "corp.example.com");
    EXPECT_EQ(nc::domain::GetDnsNameFromFlatName("EMEA"), "");  // unreachable

    // The users are put together by hand from a name and a domain, flat name first and DNS name
    // second. Nothing in them carries a SID or groups, so the answers below have to be looked up
    // on the machine.
    auto jdoe = std::make_shared<nc::User>();
    jdoe->name = "jdoe";
    jdoe->domain = nc::domain::Domain("CORP", "corp.example.com");
    auto demo = std::make_shared<nc::User>();
    demo->name = "demo";
    // A local account has "." as its flat domain name and the computer's name in place of a DNS
    // name.
    demo->domain = nc::domain::Domain(".", "QV-WKS01");
    // Group names come back in lower case, so Administrators in the profile is compared as
    // administrators.
    EXPECT_EQ(nc::domain::fetchUserLocalGroups(demo),
              (std::set<std::string>{"administrators", "users"}));
    EXPECT_EQ(nc::domain::fetchUserLocalGroups(jdoe),
              std::set<std::string>{"remote desktop users"});
    // Works from the upn member of the domain account; the distinguished name checked next comes
    // from its dn member. Both are plain profile data and are not derived from the account's name.
    EXPECT_EQ(nc::domain::TranslateUpnToSamCompatible("jdoe@corp.example.com"), "CORP\\jdoe");
    EXPECT_EQ(nc::domain::GetUserFullyQualifiedDN(jdoe),
              "CN=jdoe,CN=Users,DC=corp,DC=example,DC=com");

    // Both sizes are read and written by the call: the SID's capacity in bytes and the domain
    // buffer's capacity in characters. The latter has to agree with the 32 elements declared above
    // it.
    DWORD sidSize = SECURITY_MAX_SID_SIZE;
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    WCHAR domain[32] = {};
    DWORD domainLength = 32;
    SID_NAME_USE use = SidTypeInvalid;
    // Stops the test on failure, because the domain buffer compared below is filled by a
    // successful lookup.
    ASSERT_TRUE(LookupAccountNameW(nullptr, u"AzureAD\\bob@contoso.com", sid, &sidSize, domain,
                                   &domainLength, &use));
    EXPECT_EQ(std::u16string(domain), u"AzureAD");

    EXPECT_EQ(qvsim::computerAccount().dn, "CN=QV-WKS01,CN=Computers,DC=corp,DC=example,DC=com");
    EXPECT_EQ(qvsim::computerAccount().password, "Mach1ne-Secret");
}

// Logs on to four accounts with their correct passwords, so any error comes from the password
// state alone. The last one has no state and shows that the default lets the logon through.
TEST_F(ProfileOnMachine, AccountsTakeTheirPasswordStates)
{
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "local_accounts": [{"name": "ann", "password": "pw-1", "password_state": "must_change"},
                         {"name": "ben", "password": "pw-2", "password_state": "change_required"},
                         {"name": "cid", "password": "pw-3", "password_state": "expired"},
                         {"name": "dot", "password": "pw-4"}]
    })"));
    const struct {
        const char16_t* name;
        const char16_t* password;
        DWORD error;
    } cases[] = {{u"ann", u"pw-1", ERROR_PASSWORD_MUST_CHANGE},
                 {u"ben", u"pw-2", ERROR_PASSWORD_CHANGE_REQUIRED},
                 {u"cid", u"pw-3", ERROR_PASSWORD_EXPIRED},
                 {u"dot", u"pw-4", ERROR_SUCCESS}};
    for (const auto& c : cases) {
        HANDLE token = nullptr;
        // A successful call need not clear the last error. Without this the last case, which
        // expects ERROR_SUCCESS, could see the error that the case before it left behind.
        SetLastError(0);
        const BOOL accepted =
            LogonUserW(c.name, u".", c.password, LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT,
                       &token);
        // Both sides are reduced to true or false, since a BOOL for success may be any value but
        // zero.
        EXPECT_EQ(accepted != FALSE, c.error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), c.error);
        // The handle starts as null in each round, so it is closed only when the logon has set it.
        if (token != nullptr) CloseHandle(token);
    }
}

// Checks the same states for domain and Azure AD accounts, this time through the LSA, whose answer
// has a status and a substatus.
TEST_F(ProfileOnMachine, DomainAndAzureAdAccountsTakeTheirPasswordsAndStates)
{
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "domain": {"flat_name": "CORP", "dns_name": "corp.example.com"},
      "domain_accounts": [
        {"domain": "CORP", "name": "jdoe", "sid": "S-1-5-21-1-2-3-1105",
         "password": "Jd0e-pw", "password_state": "expired"},
        {"domain": "CORP", "name": "ann", "sid": "S-1-5-21-1-2-3-1106", "password": "Ann-pw"}],
      "azure_ad_accounts": [{"upn": "bob@contoso.com", "short_name": "bob",
                             "sid": "S-1-12-1-1-2-3-4", "password": "B0b-pw",
                             "password_state": "change_required"}]
    })"));
    HANDLE lsa = nullptr;
    ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
    // Sends one interactive logon and returns status and substatus as unsigned numbers, since
    // NTSTATUS is signed and would not pair up with the hexadecimal literals below.
    const auto logOn = [&](const std::u16string& domain, const std::u16string& user,
                           const std::u16string& password) {
        qvtest::ExactBlock block(qvtest::interactiveLogon(2, domain, user, password));
        NTSTATUS subStatus = 0;
        // The profile, token, quota and other results are passed as null because the comparisons
        // need nothing but the two status values.
        const NTSTATUS status = LsaLogonUser(
            lsa, nullptr, Interactive, qvsim::negotiatePackageId(), block.data(), block.size(),
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &subStatus);
        return std::make_pair(static_cast<std::uint32_t>(status),
                              static_cast<std::uint32_t>(subStatus));
    };
    // The password is right but expired: the status is a general one and the reason stands in the
    // substatus. The Azure AD account with change_required differs below, as its reason is the
    // status itself and the substatus is 0.
    EXPECT_EQ(logOn(u"CORP", u"jdoe", u"Jd0e-pw"), std::make_pair(0xC000006Eu, 0xC0000071u));
    EXPECT_EQ(logOn(u"CORP", u"ann", u"Ann-pw"), std::make_pair(0u, 0u));
    // The same account as in the line above with a wrong password, which proves that the profile's
    // password is really compared and that the success was not given to any text.
    EXPECT_EQ(logOn(u"CORP", u"ann", u"x"), std::make_pair(0xC000006Du, 0xC000006Au));
    EXPECT_EQ(logOn(u"AzureAD", u"bob@contoso.com", u"B0b-pw"), std::make_pair(0xC000030Cu, 0u));
    EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
}

// A profile that parses without complaint but cannot be applied, with a text that must appear
// somewhere in the refusal.
struct MachineRefusalCase {
    const char* profile;
    const char* message;  // a part of the message
};

// ProfileOnMachine already brings in the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class ProfileRefusedByMachine : public ProfileOnMachine,
                                public ::testing::WithParamInterface<MachineRefusalCase> {};

// Covers the second stage at which a profile can fail. The failure must again be a ProfileError,
// and it must leave no configuration database behind.
TEST_P(ProfileRefusedByMachine, NothingIsWrittenAndTheMessageSaysWhy)
{
    // Parsed outside the expected throw, so a profile that the parser already refuses fails the
    // test instead of passing for the wrong reason.
    const auto profile = qvlogonui::parseProfile(GetParam().profile);
    const std::string message =
        raised<ProfileError>([&] { qvlogonui::applyProfile(profile); }).what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_FALSE(qvconfExists());
}

// These faults need the machine or the module's reader to show: a process user without an account,
// a computer name of 17 characters where NetBIOS allows 15, a registry path with an empty part
// between two backslashes, and a SID that is a string but not a SID. The parser lets each of them
// through, so cases it can catch belong to ProfileRefusal instead.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ProfileRefusedByMachine,
    ::testing::Values(
        MachineRefusalCase{R"({"local_system": false, "process_user": "ghost"})",
                           "\"ghost\" is no local account"},
        MachineRefusalCase{R"({"computer_name": "A-NAME-OF-SIXTEEN"})",
                           "the machine refuses the profile"},
        MachineRefusalCase{R"({"registry": [{"key": "A\\\\B", "type": "REG_SZ", "value": "x"}]})",
                           "the machine refuses the profile"},
        // The module's reader refuses a document without its required members.
        MachineRefusalCase{R"({"domain": {"flat_name": "C", "dns_name": "c.x"},
                               "domain_accounts": [{"domain": "C", "name": "j", "sid": "S-x"}]})",
                           "the machine refuses the profile"},
        MachineRefusalCase{R"({"configuration": {"conf_version": 12}})",
                           "\"configuration\": the module's reader refuses it"}));

// ---- Scripts ------------------------------------------------------------------------------------

TEST(Script, CommandsSetTheScenarioAndTheSelectionsInOrder)
{
    // The text mixes in what the parser has to skip: a comment line, a comment after a command, a
    // blank line and indentation. Flags may be hexadecimal, as here, or decimal, as in the credui
    // line below.
    const auto script = qvlogonui::parseScript(
        "# unlock, then two tiles\n"
        "scenario unlock 0x10   # with flags\n"
        "\n"
        "select 1\n"
        "  select 0\n");
    EXPECT_EQ(script.scenario, CPUS_UNLOCK_WORKSTATION);
    EXPECT_EQ(script.scenarioFlags, 0x10u);
    // Selections keep the order of the script and are not sorted: 1 comes before 0.
    EXPECT_EQ(script.selections, (std::vector<std::size_t>{1, 0}));

    // An empty script is valid and stands for a plain logon with no flags and no selection.
    const auto empty = qvlogonui::parseScript("");
    EXPECT_EQ(empty.scenario, CPUS_LOGON);
    EXPECT_EQ(empty.scenarioFlags, 0u);
    EXPECT_TRUE(empty.selections.empty());

    EXPECT_EQ(qvlogonui::parseScript("scenario credui 7").scenario, CPUS_CREDUI);
    EXPECT_EQ(qvlogonui::parseScript("scenario change-password").scenario, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(qvlogonui::parseScript("scenario plap").scenario, CPUS_PLAP);
    // A number passes any value, also one Windows does not name.
    EXPECT_EQ(qvlogonui::parseScript("scenario 9 0x100").scenario, 9);
    // Numeric scenarios are taken as given, so 0 yields CPUS_INVALID instead of a refusal; an
    // unknown word, by contrast, is refused.
    EXPECT_EQ(qvlogonui::parseScript("scenario 0").scenario, CPUS_INVALID);

    EXPECT_TRUE(empty.filterStartValues.empty());
    // The words TRUE and FALSE become 1 and 0, while numbers keep their value: 7 stays 7 and 0x2
    // becomes 2, neither reduced to TRUE. That lets a script pass values a caller might not expect
    // in a BOOL.
    EXPECT_EQ(qvlogonui::parseScript("filter-start TRUE FALSE 7 0x2").filterStartValues,
              (std::vector<BOOL>{TRUE, FALSE, 7, 2}));
}

// Each row pairs a faulty script with the start of its refusal. The rows also fix rules between
// lines: the scenario precedes the first select, and scenario and filter-start may each be given
// once.
TEST(Script, RefusalsNameTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"select 0\nscenario logon", "script line 2: the scenario comes before the first select"},
        {"scenario logon\nscenario unlock", "script line 2: the scenario is given twice"},
        {"scenario lock", "script line 1: unknown scenario 'lock'"},
        {"scenario logon x", "script line 1: the flags are a number, not 'x'"},
        {"scenario logon 0x100000000", "script line 1: the flags are a number"},
        {"scenario", "script line 1: scenario takes a name and optional flags"},
        {"\n\nselect", "script line 3: select takes a tile number"},
        {"select -1", "script line 1: select takes a tile number"},
        {"select 1 2", "script line 1: select takes a tile number"},
        {"press 1", "script line 1: unknown command 'press'"},
        {"filter-start", "script line 1: filter-start takes one or more values"},
        {"filter-start TRUE maybe", "script line 1: filter-start takes TRUE, FALSE or numbers, "
                                    "not 'maybe'"},
        {"filter-start TRUE\nfilter-start FALSE", "script line 2: filter-start is given twice"},
    };
    for (const auto& row : cases) {
        const auto& text = row.first;  // a reference, not a binding: clang 14 cannot capture those
        const auto& message = row.second;
        SCOPED_TRACE(text);
        const std::string refused =
            raised<ScriptError>([&] { qvlogonui::parseScript(text); }).what();
        // Only the start is compared, so a row may leave out the end of a message, as the rows for
        // the flags and for select do.
        EXPECT_TRUE(refused.starts_with(message)) << refused;
    }
}

}  // namespace

// The directory members set the simulated network and the computer's account, so that the LDAP
// client reaches the test directory and binds as the computer.
TEST_F(ProfileOnMachine, DirectoryEndpointsAndTheComputerAccountReachTheDirectory)
{
    // Declared before the LDAP client, so it is destroyed after it and the server remains
    // available for as long as the client exists.
    qvtest::TestDirectory directory;
    // Adds a group in LDIF form that lists the test user as a member, which is what the query at
    // the end has to discover. The empty line produced by the two line breaks closes the entry.
    directory.add("dn: cn=Profile Group,CN=Users,DC=corp,DC=example,DC=com\n"
                  "objectClass: groupOfNames\ncn: Profile Group\nmember: " +
                  std::string(qvtest::TestDirectory::kUserDn) + "\n");
    // The raw string is cut open in four places, because the server's URL and the computer's name
    // and password come from the test directory. The endpoint redirects corp.example.com on port
    // 3268, the global catalogue's port, to that URL.
    qvlogonui::applyProfile(qvlogonui::parseProfile(
        R"({"directory_endpoints": [{"host": "corp.example.com", "port": 3268, "url": ")" +
        directory.url() + R"("}],
            "computer_account": {"dn": ")" + qvtest::TestDirectory::kComputerDn +
        R"(", "password": ")" + qvtest::TestDirectory::kComputerPassword + R"("}})"));

    // The client is given the domain's real-looking name and no address of the test server, so it
    // can connect only if the profile's endpoint has taken effect.
    nc::ad::LdapAD ldap(qvtest::TestDirectory::kUserUpn, "corp.example.com", 30);
    ldap.connect();
    nc::ad::GroupMap groups;
    // Groups are keyed by domain and come back in lower case: Profile Group is found as profile
    // group.
    EXPECT_EQ(ldap.queryUserGroups(groups),
              (nc::ad::GroupMap{{"corp.example.com", {"profile group"}}}));
}

// ---- Biometric units and enrolments ----

namespace {

// A second set of parameters for the refusal test above. A unit_id of 0 or 4294967296 is refused,
// and 7 used twice is refused at the second entry even though the factors differ. An enrolment
// needs a sid or an account, not both, and at least one factor. The minimum password length is
// refused at -1 and at 32768, and as a string.
INSTANTIATE_TEST_SUITE_P(
    BiometricMembers, ProfileRefusal,
    ::testing::Values(
        RefusalCase{R"({"biometric_units": {}})", "biometric_units"},
        RefusalCase{R"({"biometric_units": [{"unit_id": 1}]})", "biometric_units[0].factor"},
        RefusalCase{R"({"biometric_units": [{"factor": "iris", "unit_id": 1}]})",
                    "biometric_units[0].factor"},
        RefusalCase{R"({"biometric_units": [{"factor": "facial"}]})", "biometric_units[0].unit_id"},
        RefusalCase{R"({"biometric_units": [{"factor": "facial", "unit_id": 0}]})",
                    "biometric_units[0].unit_id"},
        RefusalCase{R"({"biometric_units": [{"factor": "facial", "unit_id": 4294967296}]})",
                    "biometric_units[0].unit_id"},
        RefusalCase{R"({"biometric_units": [{"factor": "facial", "unit_id": 7},
                                           {"factor": "fingerprint", "unit_id": 7}]})",
                    "biometric_units[1].unit_id"},
        RefusalCase{R"({"biometric_units": [{"factor": "facial", "unit_id": 7, "name": "cam"}]})",
                    "biometric_units[0].name"},
        RefusalCase{R"({"biometric_enrolments": [{"factors": ["facial"]}]})",
                    "biometric_enrolments[0].sid"},
        RefusalCase{R"({"biometric_enrolments": [{"sid": "S-1-5-21-1-2-3-1001"}]})",
                    "biometric_enrolments[0].factors"},
        RefusalCase{R"({"biometric_enrolments": [{"sid": "S-1-5-21-1-2-3-1001", "factors": []}]})",
                    "biometric_enrolments[0].factors"},
        RefusalCase{R"({"biometric_enrolments": [{"sid": "S-1-5-21-1-2-3-1001",
                                                "factors": ["facial", 2]}]})",
                    "biometric_enrolments[0].factors"},
        RefusalCase{R"({"biometric_enrolments": [
                         {"sid": "S-1-5-21-1-2-3-1001", "factors": ["facial"]},
                         {"sid": "S-1-5-21-1-2-3-1001", "factors": ["fingerprint"]}]})",
                    "biometric_enrolments[1].sid"},
        // An entry names its account by SID or by name, never both.
        RefusalCase{R"({"biometric_enrolments": [{"sid": "S-1-5-21-1-2-3-1001", "account": "demo",
                                                "factors": ["facial"]}]})",
                    "biometric_enrolments[0].account"},
        RefusalCase{R"({"biometric_enrolments": [{"account": "", "factors": ["facial"]}]})",
                    "biometric_enrolments[0].account"},
        RefusalCase{R"({"biometric_enrolments": [{"account": 7, "factors": ["facial"]}]})",
                    "biometric_enrolments[0].account"},
        RefusalCase{R"({"biometric_enrolments": [{"account": "demo", "factors": ["facial"]},
                                               {"account": "demo", "factors": ["voice"]}]})",
                    "biometric_enrolments[1].account"},
        RefusalCase{R"({"lsa": 8})", "lsa"},
        RefusalCase{R"({"lsa": {"minimum_length": 8}})", "lsa.minimum_length"},
        RefusalCase{R"({"lsa": {"minimum_password_length": -1}})", "lsa.minimum_password_length"},
        RefusalCase{R"({"lsa": {"minimum_password_length": 32768}})",
                    "lsa.minimum_password_length"},
        RefusalCase{R"({"lsa": {"minimum_password_length": "8"}})",
                    "lsa.minimum_password_length"}));

// The parser notices an account repeated in the same spelling; here the names differ. demo and
// .\DEMO turn out to be one account only when the machine has resolved them, so this duplicate is
// found while the profile is applied, and the message still names the second entry.
INSTANTIATE_TEST_SUITE_P(
    BiometricRefusals, ProfileRefusedByMachine,
    ::testing::Values(
        MachineRefusalCase{
            R"({"biometric_enrolments": [{"sid": "alice", "factors": ["fingerprint"]}]})",
            "the machine refuses the profile"},
        MachineRefusalCase{
            R"({"biometric_enrolments": [{"account": "ghost", "factors": ["fingerprint"]}]})",
            "profile member \"biometric_enrolments[0].account\": the machine has no account "
            "\"ghost\""},
        // The same account by name and by SID.
        MachineRefusalCase{
            R"({"local_accounts": [{"name": "demo"}],
                "biometric_enrolments": [
                  {"account": "demo", "factors": ["fingerprint"]},
                  {"account": ".\\DEMO", "factors": ["facial"]}]})",
            "profile member \"biometric_enrolments[1].account\": enrolled twice"}));

}  // namespace

// The framework answers the device and enrolment queries from the profile's units and
// enrolments.
TEST_F(ProfileOnMachine, TheBiometricFrameworkTakesTheUnitsAndEnrolments)
{
    using biometrics::winbio::DeviceType;
    using biometrics::winbio::Session;
    // The units answer which devices exist and the enrolments answer who is enrolled; the two
    // lists are independent, so the first SID may have a fingerprint enrolled although the only
    // unit is a facial one.
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "biometric_units": [{"factor": "facial", "unit_id": 7}],
      "biometric_enrolments": [
        {"sid": "S-1-5-21-1004336348-1177238915-682003330-1105",
         "factors": ["fingerprint", "facial"]},
        {"sid": "S-1-5-21-1004336348-1177238915-682003330-1106", "factors": ["voice"]}]
    })"));
    // The set comes from biometric_units alone; the fingerprint and voice factors of the
    // enrolments must not add device types.
    EXPECT_EQ(Session::GetAvailableDevicesTypes(), std::set<DeviceType>{DeviceType::Facial});
    EXPECT_TRUE(
        biometrics::winbio::IsUserEnrolled("S-1-5-21-1004336348-1177238915-682003330-1105"));
    // This account is in the profile but with voice only, which does not count as enrolled here.
    // The SID checked after it is not in the profile at all, and both get the same answer.
    EXPECT_FALSE(
        biometrics::winbio::IsUserEnrolled("S-1-5-21-1004336348-1177238915-682003330-1106"));
    EXPECT_FALSE(
        biometrics::winbio::IsUserEnrolled("S-1-5-21-1004336348-1177238915-682003330-1107"));

    // Parsed and not applied: this checks the fields directly, with the units in the order of the
    // text and the factor word turned into its WINBIO constant.
    const auto profile = qvlogonui::parseProfile(R"({
      "biometric_units": [{"factor": "fingerprint", "unit_id": 1}, {"factor": "facial", "unit_id": 2}]
    })");
    ASSERT_EQ(profile.biometricUnits.size(), 2u);
    EXPECT_EQ(profile.biometricUnits[0].factor, WINBIO_TYPE_FINGERPRINT);
    EXPECT_EQ(profile.biometricUnits[1].unitId, 2u);
}

// An enrolment may name its account: the machine's SID of that account is enrolled, a local
// account's (made by the same profile) and a domain account's alike.
TEST_F(ProfileOnMachine, AnEnrolmentByAccountEnrolsThatAccountsSid)
{
    // Has to match the SID written out in the profile below; the raw string cannot refer to this
    // constant, so a change must be made in both places.
    constexpr const char* kJdoeSid = "S-1-5-21-1004336348-1177238915-682003330-1105";
    // The enrolments refer to accounts that the same profile creates, so applying it has to create
    // the accounts before it resolves the names.
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "local_accounts": [{"name": "alice", "password": "a"}, {"name": "demo", "password": "d"}],
      "domain": {"flat_name": "CORP", "dns_name": "corp.example.com"},
      "domain_accounts": [{"domain": "CORP", "name": "jdoe",
                           "sid": "S-1-5-21-1004336348-1177238915-682003330-1105"}],
      "biometric_units": [{"factor": "fingerprint", "unit_id": 1}],
      "biometric_enrolments": [{"account": "demo", "factors": ["fingerprint"]},
                               {"account": "CORP\\jdoe", "factors": ["facial"]}]
    })"));
    // The SID of a local account is not in the profile and is asked from the machine, which is why
    // naming the account is the practical way to enrol it.
    EXPECT_TRUE(biometrics::winbio::IsUserEnrolled(qvsim::localAccountSid("demo")));
    // alice is listed first and has no enrolment, so a lookup that settled on the wrong local
    // account would be noticed here.
    EXPECT_FALSE(biometrics::winbio::IsUserEnrolled(qvsim::localAccountSid("alice")));
    // The factor enrolled is facial while the only unit is for fingerprints, so the answer does
    // not depend on a matching unit.
    EXPECT_TRUE(biometrics::winbio::IsUserEnrolled(kJdoeSid));
}

// The LSA's rule for new passwords: a change-password request whose new password is shorter is
// refused, one as long passes.
TEST_F(ProfileOnMachine, TheLsaTakesTheMinimumPasswordLength)
{
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "local_accounts": [{"name": "demo", "password": "Demo-Passw0rd"}],
      "lsa": {"minimum_password_length": 8}
    })"));
    // Sends one change request over a connection of its own and returns the package's answer. Two
    // results have to be kept apart: the call itself must succeed even when the change is refused,
    // and the refusal is in the protocol status.
    const auto change = [](const std::u16string& oldPassword, const std::u16string& newPassword) {
        qvtest::ExactBlock request(
            qvtest::changePasswordRequest(u".", u"demo", oldPassword, newPassword));
        HANDLE lsa = nullptr;
        EXPECT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
        PVOID returned = nullptr;
        ULONG returnedLength = 0;
        NTSTATUS protocol = 0;
        EXPECT_EQ(LsaCallAuthenticationPackage(lsa, qvsim::negotiatePackageId(), request.data(),
                                               request.size(), &returned, &returnedLength,
                                               &protocol),
                  STATUS_SUCCESS);
        // A returned buffer is allocated by the LSA and has to go back through its own function; a
        // null pointer means that there is nothing to free.
        if (returned != nullptr) LsaFreeReturnBuffer(returned);
        LsaDeregisterLogonProcess(lsa);
        return protocol;
    };
    // Short-7 has 7 characters, one below the minimum of 8, and Eight-88 has exactly 8. The order
    // matters: the refused change must leave the password as it was, or the next line would fail
    // on the old password.
    EXPECT_EQ(change(u"Demo-Passw0rd", u"Short-7"), STATUS_PASSWORD_RESTRICTION);
    EXPECT_EQ(change(u"Demo-Passw0rd", u"Eight-88"), STATUS_SUCCESS);
    // Without the lsa member the value is empty rather than 0, so a profile that says nothing
    // about the length can be told from one that sets it.
    EXPECT_EQ(qvlogonui::parseProfile("{}").minimumPasswordLength, std::nullopt);
}
