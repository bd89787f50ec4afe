// A certificate logon with only a PIN while the reader listing fails (a listing of the test's own:
// the manager's never raises): the failure is logged and counts as no reader, so the logon is kept.
#include <gtest/gtest.h>

#include "platform/sim/smartcard.h"
#include "runtime/exception.h"
#include "tests/provider/failing_reader_listing.h"
#include "tests/provider/provider_intake_fixture.h"

namespace {

using qvtest::LogLine;

class ProviderIntakeReaderFailure : public qvtest::ProviderIntakeTest {
protected:
    void SetUp() override
    {
        ProviderIntakeTest::SetUp();
        prepare(R"(, "smartcard_authentication_enabled": true)");
    }
    void TearDown() override
    {
        qvtest::setReaderListingFault(nullptr);
        ProviderIntakeTest::TearDown();
    }
};

TEST_F(ProviderIntakeReaderFailure, AFailingListingCountsAsNoReader)
{
    // Two readers that the failing listing never reports.
    qvsim::plugInSmartCardReader({"QV Reader 0", 0x20});
    qvsim::plugInSmartCardReader({"QV Reader 1", 0x20});
    qvtest::setReaderListingFault(
        [] { throw nc::Exception(1137, "the reader listing failed", nc::logging::OFF); });
    start();
    qvtest::ExactBlock block(qvtest::certificateLogon(13, u"1234", nullptr));
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION in = serializationOf(block);
    HRESULT result = E_UNEXPECTED;
    const auto lines = qvtest::logged([&] { result = provider_->SetSerialization(&in); });
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(hasLine(lines, {"ERROR", "Exception caught: (1137) the reader listing failed"}));
    EXPECT_TRUE(hasLine(lines, {"INFO", "RDP smart card logon without NLA: PIN received, 0 "
                                        "reader(s) connected"}));
    expectCopy(provider_->serializationIntakeForTest().serialization, in, qvtest::kSenderClsid);
}

}  // namespace
