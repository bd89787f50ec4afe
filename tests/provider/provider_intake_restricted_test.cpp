// The serialization intake of an installation with smart cards disabled that offers only the
// password-reset tile: a certificate logon fails for want of a smart-card manager, and remote
// logons are not re-addressed to this provider.
#include <gtest/gtest.h>

#include "platform/sim/smartcard.h"
#include "tests/provider/provider_intake_fixture.h"

namespace {

using qvtest::LogLine;

// Runs a provider whose configuration turns smart cards off and names a password reset URL, once
// through SetSerialization and once through the filter's UpdateRemoteCredential. Each test calls
// start() itself, so a reader can be plugged in before the provider exists.
class ProviderIntakeRestricted : public qvtest::ProviderIntakeTest {
protected:
    void SetUp() override
    {
        ProviderIntakeTest::SetUp();
        prepare(R"(, "smartcard_authentication_enabled": false, "idm_sspr_url": "https://s.test/")",
                4);
    }
};

TEST_F(ProviderIntakeRestricted, ACertificateLogonWithoutSmartCardsFails)
{
    // With a reader present, the missing manager below can only come from the configuration, not
    // from a lack of hardware.
    qvsim::plugInSmartCardReader({"QV Reader 0", 0x20});
    start();
    ASSERT_EQ(provider_->smartCardManager(), nullptr);
    qvtest::ExactBlock block(qvtest::certificateLogon(13, u"1234", nullptr));
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = serializationOf(block);
    // Starts as the opposite of the expected E_FAIL, so the check passes only on the call's own
    // answer.
    HRESULT result = S_OK;
    const auto lines = qvtest::logged([&] { result = provider_->SetSerialization(&in); });
    EXPECT_EQ(result, E_FAIL);
    EXPECT_TRUE(hasLine(lines, {"ERROR", "Smart card resource not running please check previous "
                                         "logs and try again..."}));
    // The failed call still counts as received, but it neither marks a smart card logon nor keeps
    // a copy of the block.
    const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
    EXPECT_TRUE(intake.serializationReceived);
    EXPECT_FALSE(intake.rdpSmartCardLogon);
    EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
}

TEST_F(ProviderIntakeRestricted, OnlyThePasswordResetTileLeavesRemoteLogonsAlone)
{
    start();
    qvtest::ExactBlock block(qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd"));
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = serializationOf(block);
    // Zeroed first, so a null buffer, size 0 and an empty GUID afterwards show that the refused
    // call wrote nothing.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    EXPECT_EQ(filter_->UpdateRemoteCredential(&in, &out), E_NOTIMPL);
    EXPECT_EQ(out.rgbSerialization, nullptr);
    EXPECT_EQ(out.cbSerialization, 0u);
    EXPECT_TRUE(IsEqualGUID(out.clsidCredentialProvider, GUID{}));
}

}  // namespace
