// The password protection behind every packed logon: a clear text protected for this machine
// with its terminator counted in the length, an already protected one copied as it is, and
// every failure leaving the output empty.
#include <gtest/gtest.h>

#include <string>

#include "identity/security/protect_password.h"
#include "platform/sim/machine.h"
#include "platform/wincred.h"
#include "tests/identity/security/logon_packing_fixture.h"

namespace {

using kestrov::security::ProtectPassword;
using qvtest::secure;

using ProtectPasswordTest = qvtest::LogonPackingTest;

// The type starts as unprotected, so a call that fails without setting it is not taken for
// protection. The cast is needed because CredIsProtectedW takes a non-const pointer, though it
// only examines the text.
bool isProtected(const nc::SecureWString& text)
{
    CRED_PROTECTION_TYPE type = CredUnprotected;
    EXPECT_TRUE(CredIsProtectedW(const_cast<WCHAR*>(text.c_str()), &type));
    return type != CredUnprotected;
}

TEST_F(ProtectPasswordTest, AClearTextIsProtectedWithItsTerminatorCountedInTheLength)
{
    for (const std::u16string clear : {u"Pa55w0rd", u""}) {
        SCOPED_TRACE(std::string(clear.begin(), clear.end()));
        // The output starts with old text, so the checks also show that it is replaced and not
        // appended to.
        nc::SecureWString out = secure(u"left over");
        ASSERT_EQ(ProtectPassword(secure(clear), out), S_OK);

        // n counts the protected characters without the terminator, so the stored length is n + 1.
        // Building a string from c_str() stops at the first null, and its size of n shows that
        // none comes earlier.
        const std::size_t n = qvtest::protectedChars(clear.size());
        ASSERT_EQ(out.length(), n + 1);
        EXPECT_EQ(out.c_str()[n], u'\0') << "the last counted character is the terminator";
        EXPECT_EQ(std::u16string(out.c_str()).size(), n);
        EXPECT_TRUE(isProtected(out));
        // An empty text is found at position 0 of every string, so the search makes sense only for
        // a non-empty password.
        if (!clear.empty()) { EXPECT_EQ(out.view().find(clear), std::u16string_view::npos); }
        EXPECT_EQ(qvtest::unprotectedText(std::u16string(out.c_str())), clear);
    }
}

TEST_F(ProtectPasswordTest, AnAlreadyProtectedTextIsCopiedWithoutProtectingItAgain)
{
    const std::u16string protectedOnce = qvtest::protectedText(u"Pa55w0rd");
    // CredProtectW is not called: a failure injected there changes nothing.
    qvsim::injectFailure("CredProtectW", ERROR_ACCESS_DENIED, -1);

    nc::SecureWString out;
    ASSERT_EQ(ProtectPassword(secure(protectedOnce), out), S_OK);
    EXPECT_EQ(out.view(), protectedOnce);
    // Here the terminator is not part of the length, unlike after protecting a clear text, where
    // the length is one more than the text.
    EXPECT_EQ(out.length(), protectedOnce.size());
    EXPECT_EQ(out.c_str()[out.length()], u'\0');
    qvsim::clearFailure("CredProtectW");
}

TEST_F(ProtectPasswordTest, EveryFailureLeavesTheOutputEmpty)
{
    // A Windows error is expected as its HRESULT: access denied is 5 and gives 0x80070005. A last
    // error of 0 would convert to S_OK and hide the failure, so E_FAIL is expected there. A
    // failing size probe gives E_FAIL whatever its error, unless it is the expected complaint
    // about the buffer size.
    const struct {
        const char* what;
        std::uint32_t error;
        int skip;  // 0: the size probe fails, 1: the protection itself
        HRESULT expected;
    } cases[] = {
        {"probe fails with another error", ERROR_INVALID_PARAMETER, 0, E_FAIL},
        {"probe fails with the last error 0", 0, 0, E_FAIL},
        {"protection fails with access denied", ERROR_ACCESS_DENIED, 1,
         static_cast<HRESULT>(0x80070005u)},
        {"protection fails without a last error", 0, 1, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::injectFailure("CredProtectW", c.error, 1, c.skip);
        nc::SecureWString out = secure(u"left over");
        EXPECT_EQ(ProtectPassword(secure(u"Pa55w0rd"), out), c.expected);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(out.c_str()[0], u'\0');
        // Removes whatever is left of the injected failure, so that it cannot reach the next case.
        qvsim::clearFailure("CredProtectW");
    }
}

}  // namespace
