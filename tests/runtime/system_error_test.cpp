/*
 * Checks how the error types for Win32 codes, HRESULTs and NTSTATUS values write themselves and
 * judge success, and how throwOnError turns a status into a WinException. The first two tests use
 * the error objects alone. The others go through a fixture that sets the thread's last error right
 * before the call, since the message can depend on both numbers.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/kernel32.h"
#include "runtime/exceptions.h"
#include "runtime/system_error.h"

namespace {

using namespace nc::err;

TEST(SystemError, Renderings)
{
    EXPECT_EQ(SystemError(5).toString(), "error:  5 (0x5) - 'Access is denied.'");
    // The bit pattern is written unsigned and then converted, as the type takes a signed number;
    // that is why the decimal part of the text is negative.
    const HResultError denied(static_cast<std::int32_t>(0x80070005u));
    EXPECT_EQ(denied.toString(), "error:  -2147024891 (0x80070005) - 'Access is denied.'");
    const NTStatusError nt(static_cast<std::int32_t>(0xC0000022u));
    EXPECT_EQ(nt.toString(),
              "NTStatus error: (0xc0000022) - System error translated: (0x5) - 'Access is denied.'");
    // The code is the translated Win32 error, not the NTSTATUS value.
    EXPECT_EQ(nt.getCode(), 5);
    EXPECT_EQ(SystemError(987654).toString(), "error:  987654 (0xf1206) - 'unknown error'");

    // Streaming dispatches to the object's own rendering.
    std::ostringstream os;
    // Through the base reference only a virtual call can reach the NTSTATUS rendering.
    const SystemError& base = nt;
    os << base;
    EXPECT_EQ(os.str(), nt.toString());
}

TEST(SystemError, Success)
{
    // An HRESULT fails only when it is negative, so 1 is a success, whereas any Win32 code other
    // than 0 is an error.
    EXPECT_TRUE(HResultError(1).succeeded());
    EXPECT_FALSE(SystemError(1).succeeded());
    EXPECT_TRUE(SystemError(0).succeeded());
    EXPECT_FALSE(HResultError(static_cast<std::int32_t>(0x80004005u)).succeeded());
    EXPECT_TRUE(NTStatusError(0).succeeded());
    EXPECT_FALSE(NTStatusError(static_cast<std::int32_t>(0xC0000022u)).succeeded());
}

class ThrowOnError : public ::testing::Test {
protected:
    // Logging is off while the tests raise exceptions on purpose.
    void SetUp() override { previous_ = nc::logging::exchangeLevel(nc::logging::OFF); }
    void TearDown() override { nc::logging::exchangeLevel(previous_); }

    static nc::win::WinException raised(std::uint32_t status, DWORD lastError)
    {
        SetLastError(lastError);
        try {
            nc::win::throwOnError("X", status);
        } catch (const nc::win::WinException& e) {
            return e;
        }
        ADD_FAILURE() << "nothing raised for " << status;
        // Gives the caller an object to go on with after the failure has been recorded.
        return nc::win::WinException("none", "none");
    }

private:
    int previous_ = 0;
};

TEST_F(ThrowOnError, MessageNamesStatusAndLastError)
{
    const auto e = raised(5, 87);
    EXPECT_STREQ(e.what(),
                 "X:     error: 0x5 - Access is denied.\r\n"
                 "    GetLastError(): 0x57 - The parameter is incorrect.\r\n");
    EXPECT_EQ(e.getCode(), 4101);
    EXPECT_EQ(e.getStatus(), 5u);

    // The second line is left out when the last error is 0 or merely repeats the status.
    for (DWORD lastError : {DWORD{5}, DWORD{0}})
        EXPECT_STREQ(raised(5, lastError).what(), "X:     error: 0x5 - Access is denied.\r\n");
    // 424242 is 0x67932. The system's own texts bring a line end with them, and "unknown error"
    // has none.
    EXPECT_STREQ(raised(424242, 0).what(), "X:     error: 0x67932 - unknown error");
}

TEST_F(ThrowOnError, Codes)
{
    // A Win32 status never reads as a program code: 1337 is not "server unreachable".
    const auto invalidSid = raised(1337, 0);
    EXPECT_EQ(invalidSid.getCode(), 4096 + 1337);
    EXPECT_EQ(invalidSid.getStatus(), 1337u);
    // A status with the top bit set does not fit a program code.
    const auto hresult = raised(0x80070005u, 0);
    // The code falls back to 1024, while getStatus still gives the full value.
    EXPECT_EQ(hresult.getCode(), 1024);
    EXPECT_EQ(hresult.getStatus(), 0x80070005u);

    // The status alone decides: an old last error of 87 does not make a status of 0 throw.
    SetLastError(87);
    EXPECT_NO_THROW(nc::win::throwOnError("X", 0));
}

}  // namespace
