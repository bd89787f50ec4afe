// The product's module driven through the LogonUI stand-in's session in the test's process, on a
// machine set up from a profile (the configuration written with qvconf's library, smart cards on)
// with the test identity server on loopback: an event raised on another thread (a card inserted
// into the simulated card service) reaches LogonUI as CredentialsChanged, the host enumerates
// again on its own thread, and the whole teardown leaves the module unloadable with nothing of
// LogonUI's held; in the credential dialog the provider refuses the caller's incoming credential,
// and the dialog goes on.
//
// The module keeps process-wide state: every test runs in a process of its own (CTest).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "tests/support/temp_dir.h"
#include "tools/logonui/profile.h"
#include "tools/logonui/session.h"
#include "tools/testcerts/certificate_maker.h"
#include "tools/testidp/config_file.h"
#include "tools/testidp/test_identity_server.h"

namespace {

using qvlogonui::CallDirection;
using qvlogonui::CallRecord;
using qvlogonui::Session;
using qvlogonui::SessionOptions;

// Starts the identity server with the demo users, writes its CA into the machine root and sets
// the machine up: the default profile's workstation and account, smart cards on, one empty
// reader, the steady clock ten times as fast.
class ProductSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        std::ofstream(root_.path() + "/idp-ca.pem") << certificates_.caPem;
        const std::string profile = R"({
          "computer_name": "QV-WKS01",
          "local_accounts": [{"name": "demo", "password": "Demo-Passw0rd"}],
          "identity_server": {"url": ")" + server_.baseUrl() + R"(", "ca_path": "idp-ca.pem"},
          "configuration": {
            "conf_version": 12, "version": "v2", "platform": "windows",
            "apis": [{"id": "demo-api", "secret": "8e5f939c6ad1f8418fb2294880f0a570"}],
            "access_level": 0, "multiple_user": false, "store_seeds": false,
            "smartcard_authentication_enabled": true, "enabled_on_uac": true
          },
          "log_level": 6,
          "smart_cards": {
            "card_types": [{"name": "Corp Card", "atr": "3B 02 43 43", "provider": "Corp CSP"}],
            "readers": [{"name": "Reader A"}]
          },
          "clocks": {"monotonic_rate": 10}
        })";
        qvlogonui::applyProfile(qvlogonui::parseProfile(profile));
    }
    void TearDown() override { qvsim::reset(); }

    qvtest::TempDir root_;
    const qvtestcerts::LoopbackCertificates certificates_ =
        qvtestcerts::makeLoopbackCertificates("Quorvane Test Identity CA");
    qvtestidp::TestIdentityServer server_{
        qvtestidp::loadServerConfig(QV_DEMO_USERS),
        qvtestserver::TlsIdentity{certificates_.serverPem, certificates_.serverKeyPem, {}}};
    const DWORD hostThread_ = GetCurrentThreadId();
};

std::vector<CallRecord> recordsOf(const Session& session, const std::string& method)
{
    std::vector<CallRecord> found;
    for (const auto& record : session.log().records())
        if (record.method == method) found.push_back(record);
    return found;
}

TEST_F(ProductSessionTest, CardEventFromAnotherThreadMakesANewEnumerationOnTheHostsThread)
{
    Session session(SessionOptions{QV_PRODUCT_MODULE});
    ASSERT_TRUE(session.play());
    ASSERT_FALSE(session.tiles().empty());
    ASSERT_EQ(recordsOf(session, "GetCredentialCount").size(), 1u);
    // A new provider holds its refresh events back; selecting the tile resumes them once the
    // tile's load has laid it out (Submit shows).
    ASSERT_TRUE(session.select(0));
    ASSERT_TRUE(session.waitForField(27, std::chrono::seconds(60)));

    // A card with a user's logon certificate: the card manager reports a card only by the records
    // its certificates give.
    qvsim::insertSmartCard(
        "Reader A",
        qvsim::SmartCard{{0x3B, 0x02, 0x43, 0x43},
                         {{qvtestcerts::makeUserCertificateDer("Demo", "demo@corp.example"), "d-1"}},
                         false});
    ASSERT_TRUE(session.waitForCredentialsChanged(std::chrono::seconds(60)));
    ASSERT_TRUE(session.processEvents());

    const auto changed = recordsOf(session, "CredentialsChanged");
    ASSERT_FALSE(changed.empty());
    for (const auto& record : changed) {
        EXPECT_EQ(record.direction, CallDirection::ToHost);
        EXPECT_NE(record.threadId, hostThread_);
    }
    const auto counts = recordsOf(session, "GetCredentialCount");
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1].threadId, hostThread_);
    EXPECT_EQ(counts[1].result, S_OK);
    EXPECT_FALSE(session.tiles().empty());

    session.unload();
    const auto& report = session.report();
    EXPECT_EQ(report.canUnloadNow, S_OK);
    EXPECT_TRUE(report.unloaded);
    EXPECT_TRUE(report.liveBlocks.empty()) << report.coTaskMemReport;
    EXPECT_GT(report.blocksReceived, 0u);
    EXPECT_EQ(report.sinkReferencesKept, 0);
    EXPECT_EQ(report.userArrayReferences, 0) << report.userArrayReport;
    EXPECT_TRUE(report.clean()) << report.problems().front();
}

// The product's provider takes no incoming credential in the credential dialog (E_NOTIMPL); the
// host records the answer and goes on with the enumeration, and the password it handed in appears
// in no log of the module.
TEST_F(ProductSessionTest, TheCredentialDialogsIncomingCredentialIsRefusedAndTheDialogGoesOn)
{
    SessionOptions options{QV_PRODUCT_MODULE};
    options.scenario = CPUS_CREDUI;
    options.scenarioFlags = 0x100;  // CREDUIWIN_ENUMERATE_ADMINS: a dialog the provider serves
    options.credUIIncoming = qvlogonui::CredUIIncoming{u".\\demo", u"Incoming-Passw0rd"};
    Session session(options);
    ASSERT_FALSE(session.start());
    const auto incoming = session.credUIIncomingOutcome();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->setSerialization, E_NOTIMPL);
    EXPECT_FALSE(session.tiles().empty());
    EXPECT_FALSE(recordsOf(session, "GetCredentialCount").empty());
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();

    const std::string log = qvtest::readFile(root_.path() + "/ProgramData/Quorvane/login.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find("Incoming-Passw0rd"), std::string::npos);
}

}  // namespace
