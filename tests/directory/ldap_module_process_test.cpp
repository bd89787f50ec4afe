// The wldap32 stand-in in a process that also holds OpenLDAP itself: the test program links
// libldap ahead of libqvplatform.so, WinINet brings libcurl, and a library linked as the module is
// runs a directory query. The module's calls reach the stand-in, OpenLDAP's own callers reach
// OpenLDAP, and a WinINet request still succeeds.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <ldap.h>

#include <string>

#include "platform/sim/directory.h"
#include "platform/sim/machine.h"
#include "tests/platform/wininet_client.h"
#include "tests/platform/wininet_server.h"
#include "tests/support/test_directory.h"

namespace {

class LdapModuleProcessTest : public qvtest::WinInetTest {};

int webRequest()
{
    qvtest::LoopbackServer server([](const qvtest::ReceivedRequest&) {
        return qvtest::send(qvtest::response("200 OK", {"Content-Length: 2"}, "ok"));
    });
    qvtest::Call call;
    call.port = server.port();
    const auto outcome = qvtest::perform(call);
    EXPECT_EQ(outcome.error, 0u) << outcome.failedCall;
    EXPECT_EQ(outcome.body, "ok");
    return std::stoi(outcome.statusCode.empty() ? "0" : outcome.statusCode);
}

TEST_F(LdapModuleProcessTest, TheModulesQueryReachesTheStandInBesideOpenLdapAndWinInet)
{
    EXPECT_EQ(webRequest(), 200);
    ASSERT_NE(dlopen("libldap-2.5.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "OpenLDAP is in the process";

    qvtest::TestDirectory directory;
    directory.add("dn: cn=Module Group,CN=Users,DC=corp,DC=example,DC=com\n"
                  "objectClass: groupOfNames\ncn: Module Group\nmember: " +
                  std::string(qvtest::TestDirectory::kUserDn) + "\n");
    directory.serve();

    void* module = dlopen(QV_LDAP_QUERY_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    using Query = int (*)(const char*, const char*, char*, unsigned);
    auto query = reinterpret_cast<Query>(dlsym(module, "qvtestQueryGroups"));
    ASSERT_NE(query, nullptr);
    char out[512] = {};
    EXPECT_EQ(query(qvtest::TestDirectory::kUserUpn, "corp.example.com", out, sizeof out), 0) << out;
    EXPECT_EQ(std::string(out), "corp.example.com/module group;");
    EXPECT_EQ(qvsim::ldapConnections().size(), 1u) << "the query went through the stand-in";
    EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
    dlclose(module);

    // This program's own calls of OpenLDAP still reach OpenLDAP (the stand-in's ldap_set_option
    // refuses a null handle).
    int version = 0;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), LDAP_OPT_SUCCESS);

    EXPECT_EQ(webRequest(), 200);
}

}  // namespace
