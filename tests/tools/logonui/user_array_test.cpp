// The users LogonUI hands a provider: what each user answers, the failures tests switch on, the
// check that the module gave back every user it took, and the strings handed out in COM task
// memory, each freed once by the caller.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/ole32.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/text.h"
#include "tests/support/cotaskmem_check.h"
#include "tools/logonui/user_array.h"

namespace {

using qvlogonui::LogonUser;
using qvlogonui::UserArray;

// Two different codes, so that a test sees that the code it armed is the one that comes back. The
// literals are too large for the signed HRESULT, hence the casts.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kUnexpected = static_cast<HRESULT>(0x8000FFFFu);

// Takes a string the array handed out, frees it as its receiver must, and gives its text.
std::string take(LPWSTR text)
{
    // A null text has nothing to free. The marker lets a comparison fail with a readable message,
    // and lets callers pass the result of a failed call without a check.
    if (text == nullptr) return "<null>";
    const std::string utf8 = qvplatform::toUtf8(text);
    CoTaskMemFree(text);
    return utf8;
}

// A machine with one enabled and one disabled local account. The members are built before SetUp
// and destroyed after TearDown, so memory_ spans every string handed out in a test.
class UserArrayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the name and the accounts are set, which it would otherwise wipe.
        // Resetting here as well as in TearDown keeps out what a test without this fixture left.
        qvsim::reset();
        qvsim::setComputerName("QV-WKS01");
        // The SID is made when the account is added, so it is kept here for the tests to compare
        // with.
        demoSid_ = qvsim::addLocalAccount({"demo", "Demo-Passw0rd", 0, true});
        qvsim::addLocalAccount({"disabled", "x", 0, false});
    }
    void TearDown() override { qvsim::reset(); }

    // The order is fixed and the tests rely on it: index 0 is the local account demo, index 1 is
    // CORP\jdoe.
    std::vector<LogonUser> twoUsers() const
    {
        return qvlogonui::machineUsers(
            {{"CORP\\jdoe", "S-1-5-21-1004336348-1177238915-682003330-1105"}});
    }

    std::string demoSid_;
    qvlogonui::CallLog log_;
    qvtest::CoTaskMemCheck memory_;
};

TEST_F(UserArrayTest, ListsEnabledLocalAccountsThenTheDomainAccountsGiven)
{
    const auto users = twoUsers();
    // Two local accounts and one domain account went in; a count of 2 shows that the disabled one
    // was left out.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].qualifiedName, "QV-WKS01\\demo");
    EXPECT_EQ(users[0].sid, demoSid_);
    EXPECT_EQ(users[1].qualifiedName, "CORP\\jdoe");
    EXPECT_TRUE(users[1].providerId == qvlogonui::CLSID_SystemPasswordProvider);
}

TEST_F(UserArrayTest, EachUserAnswersItsSidQualifiedNameAndProvider)
{
    UserArray array(log_, twoUsers());
    DWORD count = 0;
    ASSERT_EQ(array.GetCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS options{};
    EXPECT_EQ(array.GetAccountOptions(&options), S_OK);
    EXPECT_EQ(options, CPAO_NONE);

    const struct {
        const char* name;
        std::string sid;
    } expected[] = {{"QV-WKS01\\demo", demoSid_},
                    {"CORP\\jdoe", "S-1-5-21-1004336348-1177238915-682003330-1105"}};
    for (DWORD i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ICredentialProviderUser* user = nullptr;
        ASSERT_EQ(array.GetAt(i, &user), S_OK);
        ASSERT_NE(user, nullptr);
        LPWSTR text = nullptr;
        EXPECT_EQ(user->GetSid(&text), S_OK);
        EXPECT_EQ(take(text), expected[i].sid);
        // The old pointer was freed by take(). Without the reset, a call that wrote nothing would
        // lead to a second free of it.
        text = nullptr;
        EXPECT_EQ(user->GetStringValue(PKEY_Identity_QualifiedUserName, &text), S_OK);
        EXPECT_EQ(take(text), expected[i].name);
        GUID provider{};
        EXPECT_EQ(user->GetProviderID(&provider), S_OK);
        EXPECT_TRUE(provider == qvlogonui::CLSID_SystemPasswordProvider);

        // Keys it does not have, and values it has no variant for, hand out nothing.
        constexpr PROPERTYKEY kOtherKey = {PKEY_Identity_QualifiedUserName.fmtid, 101};
        // Starts as a non-null pointer that is no string, so the null found below proves that the
        // refused call cleared it.
        text = reinterpret_cast<LPWSTR>(&provider);
        EXPECT_EQ(user->GetStringValue(kOtherKey, &text), E_INVALIDARG);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(user->GetValue(PKEY_Identity_QualifiedUserName, nullptr), E_POINTER);
        EXPECT_EQ(user->GetSid(nullptr), E_POINTER);
        user->Release();
    }

    ICredentialProviderUser* beyond = nullptr;
    // With two users the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(array.GetAt(2, &beyond), E_INVALIDARG);
    EXPECT_EQ(beyond, nullptr);
    // Both users were released in the loop, and the refused GetAt must not have counted a
    // reference.
    EXPECT_EQ(array.referencesNotReleased(), 0);
}

// Each row arms one switch and lists what every call must then answer, so a switch that also hits
// another call or the other user is caught.
TEST_F(UserArrayTest, FailureSwitchesFailExactlyTheCallTheyName)
{
    const struct {
        const char* what;
        // The lambdas below capture nothing and so convert to this plain function pointer.
        void (*arm)(UserArray&);
        HRESULT count;    // GetCount
        HRESULT at[2];    // GetAt of each entry
        HRESULT sid[2];   // GetSid of each entry
        HRESULT name[2];  // GetStringValue of each entry
    } cases[] = {
        {"GetCount", [](UserArray& a) { a.failGetCount(kUnexpected); }, kUnexpected,
         {S_OK, S_OK}, {S_OK, S_OK}, {S_OK, S_OK}},
        {"GetAt of 1", [](UserArray& a) { a.failGetAt(1, kAccessDenied); }, S_OK,
         {S_OK, kAccessDenied}, {S_OK, S_OK}, {S_OK, S_OK}},
        {"GetSid of 1", [](UserArray& a) { a.failGetSid(1, kAccessDenied); }, S_OK,
         {S_OK, S_OK}, {S_OK, kAccessDenied}, {S_OK, S_OK}},
        {"GetStringValue of 0", [](UserArray& a) { a.failGetStringValue(0, kUnexpected); }, S_OK,
         {S_OK, S_OK}, {S_OK, S_OK}, {kUnexpected, S_OK}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UserArray array(log_, twoUsers());
        c.arm(array);
        for (int round = 0; round < 2; ++round) {  // armed, then cleared
            SCOPED_TRACE(round == 0 ? "armed" : "cleared");
            // Gives the row's value in the first round and S_OK in the second, when the switches
            // have been cleared.
            const auto expect = [&](HRESULT armed) { return round == 0 ? armed : S_OK; };
            // Neither answer is 99, so a 0 after a failure shows that GetCount wrote it.
            DWORD count = 99;
            EXPECT_EQ(array.GetCount(&count), expect(c.count));
            EXPECT_EQ(count, expect(c.count) == S_OK ? 2u : 0u);
            for (DWORD i = 0; i < 2; ++i) {
                SCOPED_TRACE(i);
                ICredentialProviderUser* user = nullptr;
                ASSERT_EQ(array.GetAt(i, &user), expect(c.at[i]));
                // For "GetAt of 1" the armed round has no user at index 1 to ask. The cleared
                // round gets one and runs the checks below.
                if (user == nullptr) continue;
                LPWSTR text = nullptr;
                EXPECT_EQ(user->GetSid(&text), expect(c.sid[i]));
                // A string must be there exactly when the call succeeded.
                EXPECT_EQ(text == nullptr, expect(c.sid[i]) != S_OK);
                take(text);
                text = nullptr;
                EXPECT_EQ(user->GetStringValue(PKEY_Identity_QualifiedUserName, &text),
                          expect(c.name[i]));
                EXPECT_EQ(text == nullptr, expect(c.name[i]) != S_OK);
                take(text);
                user->Release();
            }
            // Turns the next round into the cleared one, on the same array and not on a fresh one.
            array.clearFailures();
        }
        // A failed call must not leave a reference counted either.
        EXPECT_EQ(array.releaseReport(), "every user released");
    }
}

TEST_F(UserArrayTest, ReleaseCheckNamesEveryUserTheModuleKept)
{
    UserArray array(log_, twoUsers());
    EXPECT_EQ(array.releaseReport(), "every user released");

    // A reference on the array itself is counted too and gets its own line in the report.
    array.AddRef();
    ICredentialProviderUser* first = nullptr;
    ICredentialProviderUser* second = nullptr;
    ASSERT_EQ(array.GetAt(0, &first), S_OK);
    ASSERT_EQ(array.GetAt(1, &second), S_OK);
    void* again = nullptr;
    // The pointer in again is not used, but the query added a second reference to user 1, which is
    // why second is released twice below.
    ASSERT_EQ(second->QueryInterface(IID_ICredentialProviderUser, &again), S_OK);
    // One for the array, one for user 0 and two for user 1 make 4.
    EXPECT_EQ(array.referencesNotReleased(), 4);
    EXPECT_EQ(array.releaseReport(),
              "user array: 1 references\n"
              "user 0 QV-WKS01\\demo: 1 references\n"
              "user 1 CORP\\jdoe: 2 references\n");

    first->Release();
    second->Release();
    array.Release();
    EXPECT_EQ(array.releaseReport(), "user 1 CORP\\jdoe: 1 references\n");
    second->Release();
    EXPECT_EQ(array.referencesNotReleased(), 0);

    // A reference given back twice is reported too; it does not cancel one kept elsewhere.
    first->Release();
    ASSERT_EQ(array.GetAt(1, &second), S_OK);
    // The amounts are added without their signs: -1 for user 0 and 1 for user 1 give 2, where a
    // plain sum would give 0 and hide both. The user object is still usable after its count fell
    // to zero.
    EXPECT_EQ(array.referencesNotReleased(), 2);
    EXPECT_EQ(array.releaseReport(),
              "user 0 QV-WKS01\\demo: -1 references\n"
              "user 1 CORP\\jdoe: 1 references\n");
    // Brings user 0 from -1 back to 0, so the array ends balanced.
    first->AddRef();
    second->Release();
}

TEST_F(UserArrayTest, EveryCallIsRecordedAsACallToTheHost)
{
    UserArray array(log_, twoUsers());
    ICredentialProviderUser* user = nullptr;
    ASSERT_EQ(array.GetAt(1, &user), S_OK);
    LPWSTR sid = nullptr;
    // Armed after the user was handed out, and still in force for it: the switch is looked up at
    // the call and not at GetAt.
    array.failGetSid(1, kAccessDenied);
    EXPECT_EQ(user->GetSid(&sid), kAccessDenied);
    user->Release();

    const auto records = log_.records();
    // Only GetAt and GetSid are recorded; arming the failure and Release leave no record.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].direction, qvlogonui::CallDirection::ToHost);
    EXPECT_EQ(records[0].object, "user array");
    EXPECT_EQ(records[0].method, "GetAt");
    EXPECT_EQ(records[0].arguments, "index 1");
    EXPECT_EQ(records[1].object, "user 1");
    EXPECT_EQ(records[1].method, "GetSid");
    EXPECT_EQ(records[1].result, kAccessDenied);
}

// Four threads take and release users while the first also switches a failure on and off. Single
// results depend on timing, so only the final balance of references is checked.
TEST_F(UserArrayTest, ManyThreadsReadTheArrayAtOnce)
{
    UserArray array(log_, twoUsers());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&array, t] {
            for (int i = 0; i < 50; ++i) {
                // Thread 0 arms at 0, 10, 20, 30 and 40 and clears at 5, 15, 25, 35 and 45, so the
                // failure is on for about half of its turns and off at the end.
                if (t == 0 && i % 10 == 0) array.failGetSid(1, kAccessDenied);
                if (t == 0 && i % 10 == 5) array.clearFailures();
                ICredentialProviderUser* user = nullptr;
                if (array.GetAt(static_cast<DWORD>(i % 2), &user) != S_OK) continue;
                LPWSTR text = nullptr;
                // A GetSid that fails because of the switch hands out no string, but the user
                // still has to be released.
                if (user->GetSid(&text) == S_OK) take(text);
                user->Release();
            }
        });
    // The threads hold a reference to array, so they must end before the report is read and before
    // array is destroyed.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(array.releaseReport(), "every user released");
}

}  // namespace
