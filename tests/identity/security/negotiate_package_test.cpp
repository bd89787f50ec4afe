// The look-up of the Negotiate package's id over a connection to the simulated LSA that never
// stays open.
#include <gtest/gtest.h>

#include "identity/security/negotiate_package.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "tests/identity/security/logon_packing_fixture.h"

namespace {

using kestrov::security::GetNegotiateAuthPackage;

using NegotiatePackageTest = qvtest::LogonPackingTest;

TEST_F(NegotiatePackageTest, TheIdIsLookedUpUnderTheNameNegotiate)
{
    qvsim::setNegotiatePackageId(0x4D2);
    ULONG id = 0;
    ASSERT_EQ(GetNegotiateAuthPackage(&id), S_OK);
    EXPECT_EQ(id, 0x4D2u);
    const auto looked = qvsim::lastLookedUpPackage();
    ASSERT_TRUE(looked.has_value());
    // The record holds the text, its length and its maximum length in bytes: the nine letters of
    // Negotiate count without a terminator, and the maximum of 10 leaves one byte for it.
    EXPECT_EQ(*looked, (qvsim::LsaStringRecord{"Negotiate", 9, 10}));
    EXPECT_EQ(qvsim::openLsaHandles(), 0u);
}

TEST_F(NegotiatePackageTest, FailuresComeBackAsNtResultsAndCloseTheConnection)
{
    EXPECT_EQ(GetNegotiateAuthPackage(nullptr), E_INVALIDARG);
    // A null output pointer is refused before any package is looked up.
    EXPECT_FALSE(qvsim::lastLookedUpPackage().has_value());

    // Each expected result is the NTSTATUS with bit 0x10000000 set, as HRESULT_FROM_NT does it:
    // 0xC0000017 becomes 0xD0000017, which is still negative as an HRESULT and so still a failure.
    const struct {
        const char* function;
        std::uint32_t status;
        HRESULT expected;
    } cases[] = {
        {"LsaConnectUntrusted", 0xC0000017u, static_cast<HRESULT>(0xD0000017u)},
        {"LsaLookupAuthenticationPackage", 0xC00000FEu, static_cast<HRESULT>(0xD00000FEu)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        qvsim::injectFailure(c.function, c.status);
        // A start value other than 0 shows that a failing call neither sets nor clears the
        // caller's variable.
        ULONG id = 77;
        EXPECT_EQ(GetNegotiateAuthPackage(&id), c.expected);
        EXPECT_EQ(id, 77u) << "no id on failure";
        EXPECT_EQ(qvsim::openLsaHandles(), 0u) << "the connection was deregistered";
    }
}

}  // namespace
