// What the directory says about a user: its distinguished name and its local groups, against the
// simulated machine's accounts (tests/support/corp_machine.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/domain/domain_join.h"
#include "platform/netapi32.h"
#include "platform/secext.h"
#include "platform/sim/calls.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/support/corp_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"
#include "user_records/user/user.h"
#include "user_records/user_directory/distinguished_name.h"
#include "user_records/user_directory/local_groups.h"

namespace {

using nc::domain::Domain;
using qvtest::LogLine;
namespace corp = qvtest::corp;

// Leaving out the UPN makes a user with none stored, for the cases where a name has to be formed
// from the user name and domain.
std::shared_ptr<nc::User> makeUser(const std::string& name, Domain domain,
                                   const std::string& upn = "")
{
    auto user = std::make_shared<nc::User>();
    user->name = name;
    user->upn = upn;
    user->domain = std::move(domain);
    return user;
}

// Level and text must both match exactly, but other lines may stand around the wanted one.
bool contains(const std::vector<LogLine>& lines, const LogLine& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test starts from a freshly built machine with one domain user and one local user. The log
// level goes to TRACE because some tests look for trace lines, and the former level is put back
// afterwards.
class UserDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        corp::setUp();
        level_ = nc::logging::exchangeLevel(nc::logging::TRACE);
        nc::logging::threadLogState().firstLine = false;
        jdoe_ = makeUser("jdoe", Domain(corp::kFlat, corp::kDns), corp::kJdoeUpn);
        demo_ = makeUser("demo", Domain(".", corp::kComputer));
    }
    void TearDown() override
    {
        // Checked before the reset, while the count still belongs to the calls of this test.
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u) << "a NetApiBufferFree is missing";
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }

    std::shared_ptr<nc::User> jdoe_;
    std::shared_ptr<nc::User> demo_;

private:
    int level_ = 0;
};

// ---- GetUserFullyQualifiedDN --------------------------------------------------------------------

TEST_F(UserDirectoryTest, DistinguishedNameByUpnOrQualifiedName)
{
    EXPECT_EQ(nc::domain::GetUserFullyQualifiedDN(jdoe_), corp::kJdoeDn);
    // The recorded call shows how the name was asked for: the stored UPN goes in as a user
    // principal name, and the distinguished form is wanted back.
    const qvsim::NameCall call = qvsim::nameCalls("TranslateNameA").at(0);
    EXPECT_EQ(call.names, std::vector<std::string>{corp::kJdoeUpn});
    EXPECT_EQ(call.offered, DWORD{NameUserPrincipal});
    EXPECT_EQ(call.desired, DWORD{NameFullyQualifiedDN});

    // Without a stored UPN the user's formed one is asked (name@DNS domain).
    const auto asmith = makeUser("asmith", Domain(corp::kFlat, corp::kDns));
    EXPECT_EQ(nc::domain::GetUserFullyQualifiedDN(asmith),
              "CN=asmith,CN=Users,DC=corp,DC=example,DC=com");
}

TEST_F(UserDirectoryTest, AUserTheDirectoryDoesNotKnowHasNoDistinguishedName)
{
    // A domain account missing from the directory and a local account end the same way: an empty
    // name and a debug line, with no exception.
    for (const auto& user : {makeUser("ghost", Domain(corp::kFlat, corp::kDns)), demo_}) {
        SCOPED_TRACE(user->name);
        const auto lines = qvtest::logged(
            [&] { EXPECT_EQ(nc::domain::GetUserFullyQualifiedDN(user), ""); });
        EXPECT_TRUE(contains(
            lines, {"DEBUG", "Unable to get fully qualified DN name using TranslateName"}));
    }
    // The same user resolves in the test above, so the empty result here comes from the
    // unreachable domain.
    qvsim::setDomainUnreachable(corp::kFlat);
    EXPECT_EQ(nc::domain::GetUserFullyQualifiedDN(jdoe_), "");
}

// ---- fetchUserLocalGroups -----------------------------------------------------------------------

TEST_F(UserDirectoryTest, LocalGroupsAreAskedByLogonNameOrQualifiedName)
{
    struct Case {
        const char* what;
        std::shared_ptr<nc::User> user;
        const char* askedAs;
        std::set<std::string> groups;
    };
    // A local user is asked for by the bare name, a domain user as flat domain, backslash and
    // name. The expected group names are in lower case.
    const Case cases[] = {
        {"local demo", demo_, "demo", {"administrators", "users"}},
        {"domain jdoe", jdoe_, "CORP\\jdoe", {"remote desktop users"}},
        {"unknown account", makeUser("ghost", Domain(corp::kFlat, corp::kDns)), "CORP\\ghost", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number of calls made so far is also the index of the next one, since the records
        // build up over the loop: with one call already recorded, the coming one is at index 1.
        const auto before = qvsim::callCount("NetUserGetLocalGroups");
        std::set<std::string> groups;
        const auto lines =
            qvtest::logged([&] { groups = nc::domain::fetchUserLocalGroups(c.user); });
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(qvsim::nameCalls("NetUserGetLocalGroups").at(before).names[0], c.askedAs);
        // 2221 is the network API's "user not found". It yields an empty set instead of an
        // exception, so a caller sees an unknown account as one without groups.
        const std::string status = c.groups.empty() ? "2221" : "0";
        EXPECT_TRUE(contains(lines,
                             {"TRACE", "Enumerating local groups for user (status=" + status + ")"}));
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u);
    }
}

TEST_F(UserDirectoryTest, LocalGroupFailuresRaiseDomainExceptionsWithTheStatus)
{
    struct Case {
        DWORD status;
        const char* message;
    };
    // An unavailable server has a message of its own that speaks of the connection, while access
    // denied gets the general one.
    const Case cases[] = {
        {RPC_S_SERVER_UNAVAILABLE,
         "Domain: There was a connection error trying to enumerate local groups for user."},
        {ERROR_ACCESS_DENIED,
         "Domain: There was an error trying to enumerate local groups for user."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        qvsim::injectFailure("NetUserGetLocalGroups", c.status);
        // The exception must carry the injected status unchanged. The cast is needed because the
        // status is an unsigned DWORD and the expected code a signed 32-bit number.
        qvtest::expectThrows<nc::domain::DomainException>(
            [&] { nc::domain::fetchUserLocalGroups(jdoe_); }, c.message,
            static_cast<std::int32_t>(c.status));
        // Counted after each failure, so a buffer left behind is tied to the status that caused
        // it.
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u);
    }
}

// A missing user object is a caller's error and throws, unlike an account the directory does not
// know, which gives an empty result.
TEST_F(UserDirectoryTest, ANullUserIsAnInvalidArgument)
{
    EXPECT_THROW(nc::domain::fetchUserLocalGroups(nullptr), nc::InvalidArgument);
    EXPECT_THROW(nc::domain::GetUserFullyQualifiedDN(nullptr), nc::InvalidArgument);
}

}  // namespace
