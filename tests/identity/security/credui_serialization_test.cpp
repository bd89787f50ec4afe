// The credential dialog's buffer: the qualified name and the password as typed, packed by
// CredPackAuthenticationBufferW with the WOW flag exactly when the dialog asked for a 32-bit
// buffer, and the failures that leave the serialization as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity/security/credui_serialization.h"
#include "platform/sim/credentials.h"
#include "platform/sim/machine.h"
#include "tests/identity/security/logon_packing_fixture.h"

namespace {

using kestrov::security::SerializeUsingAuthenticationBuffer;
using qvtest::Bytes;
using qvtest::LogLine;
using qvtest::secure;

using CredUISerializationTest = qvtest::LogonPackingTest;

TEST_F(CredUISerializationTest, TheBufferHoldsTheQualifiedNameAndThePasswordAsTyped)
{
    aliceMachine();
    // The third row sets another bit beside the WOW flag, so a comparison for equality would fail
    // it. The fourth sets a different bit alone, which must not select the 32-bit form.
    const struct {
        DWORD credUIFlags;
        std::uint32_t packFlags;
    } cases[] = {{0, 0}, {CREDUIWIN_PACK_32_WOW, CRED_PACK_WOW_BUFFER},
                 {CREDUIWIN_PACK_32_WOW | 0x1, CRED_PACK_WOW_BUFFER}, {0x00000200, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credUIFlags);
        // The simulator's list of pack flags keeps growing across rows; the count taken here marks
        // where this row's entries begin.
        const std::size_t earlierPacks = qvsim::credPackFlags().size();
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
        const auto given = serialization;
        // Preset to a failure, so the result counts as S_OK only if the call inside the lambda
        // assigned it.
        HRESULT result = E_UNEXPECTED;
        const auto user = alice();
        const auto lines = qvtest::logged([&] {
            result = SerializeUsingAuthenticationBuffer(secure(u"Pa55w0rd"), c.credUIFlags, user,
                                                        &serialization);
        });
        ASSERT_EQ(result, S_OK);
        bool announced = false;
        for (const LogLine& line : qvtest::unindented(lines))
            announced |= line == LogLine{"INFO", "Preparing sign-in credentials for user 'CORP\\alice' (CredUI)"};
        EXPECT_TRUE(announced);
        // The first 20 bytes are the 4-byte package number and the 16-byte CLSID. They lie before
        // the size and the buffer pointer, the two fields this function fills.
        EXPECT_EQ(std::memcmp(&serialization, &given, 20), 0) << "package and CLSID untouched";

        // The size the probe reported, in a CoTaskMemAlloc block of that size.
        const auto blocks = qvsim::liveCoTaskMemBlockList();
        // ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks.back().address, serialization.rgbSerialization);
        EXPECT_EQ(blocks.back().size, serialization.cbSerialization);
        const Bytes block = qvtest::takeBlock(serialization);

        const qvtest::Unpacked read = qvtest::unpack(block, false);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.user, u"alice");
        // The name went in qualified, as CORP\alice, and unpacking splits it into domain and user
        // again.
        EXPECT_EQ(read.domain, u"CORP");
        EXPECT_EQ(read.password, u"Pa55w0rd") << "packed without protection";
        // The probe and the pack, both with the same flags.
        const std::vector<std::uint32_t> flags = qvsim::credPackFlags();
        EXPECT_EQ(std::vector<std::uint32_t>(flags.begin() + earlierPacks, flags.end()),
                  (std::vector<std::uint32_t>{c.packFlags, c.packFlags}));
    }
}

TEST_F(CredUISerializationTest, FailuresLeaveTheSerializationAsGivenAndNoBlock)
{
    aliceMachine();
    // The skip column is the number of calls let through before the injected failure: 0 hits the
    // size probe, 1 lets the probe pass and hits the real pack. Access denied, error 5, comes back
    // as 0x80070005. A last error of 0 needs E_FAIL, since converting 0 to an HRESULT would give
    // S_OK and report a failed pack as success.
    const struct {
        const char* what;
        const char* inject;
        std::uint32_t error;
        int skip;
        bool noUser;
        HRESULT expected;
    } cases[] = {
        {"no user", nullptr, 0, 0, true, E_INVALIDARG},
        {"probe fails with another error", "CredPackAuthenticationBufferW", ERROR_INVALID_PARAMETER,
         0, false, E_FAIL},
        {"allocation fails", "CoTaskMemAlloc", 8, 0, false, E_OUTOFMEMORY},
        {"pack fails with access denied", "CredPackAuthenticationBufferW", ERROR_ACCESS_DENIED, 1,
         false, static_cast<HRESULT>(0x80070005u)},
        {"pack fails without a last error", "CredPackAuthenticationBufferW", 0, 1, false, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::shared_ptr<kestrov::User> user = c.noUser ? nullptr : alice();
        // Taken anew for each row, so the leak check below sees only this row's allocations.
        const std::uint64_t start = qvsim::coTaskMemSerial();
        if (c.inject != nullptr) qvsim::injectFailure(c.inject, c.error, 1, c.skip);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization = qvtest::markedSerialization();
        const auto given = serialization;
        EXPECT_EQ(SerializeUsingAuthenticationBuffer(secure(u"Pa55w0rd"), 0, user, &serialization),
                  c.expected);
        // The buffer pointer and size must keep their marks too: a caller that frees what it finds
        // there must not meet a block already released.
        EXPECT_TRUE(qvtest::sameBytes(serialization, given));
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(start).empty()) << qvsim::coTaskMemReport(start);
        // An injection left armed would reach into the next row, where the same function may have
        // to fail at a different call.
        if (c.inject != nullptr) qvsim::clearFailure(c.inject);
    }
    // With a valid user and password, the missing output is the only reason left for the refusal.
    EXPECT_EQ(SerializeUsingAuthenticationBuffer(secure(u"Pa55w0rd"), 0, alice(), nullptr),
              E_INVALIDARG);
}

}  // namespace
