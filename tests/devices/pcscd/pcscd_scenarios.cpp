// The smart-card scenarios of the pcscd integration test (pcscd_integration_test.cpp), which starts
// this program inside its private namespaces: pcscd with vpcd's readers, the machine on the
// pcsc-lite back end, a card database whose type for the virtual card's ATR holds alice's
// certificate in container "ctr-1", and a virtual card that vpcd sees come and go: the one-shot
// listings, the statuses, and a started manager's reports. Every wait is bounded in real time:
// these talk to a real daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "platform/sim/smartcard.h"
#include "platform/winscard.h"
#include "runtime/log.h"
#include "tests/devices/pcscd/monitor_reports.h"
#include "tests/devices/pcscd/pcscd_machine.h"
#include "tests/devices/pcscd/virtual_card.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using Clock = std::chrono::steady_clock;
using nc::smartcard::SmartCardInfo;
using nc::smartcard::SmartCardsByUser;
using qvtest::pcscd::eventually;
using qvtest::pcscd::kFirstReader;
using qvtest::pcscd::kSecondReader;

const std::vector<std::uint8_t> kCardAtr = {0x3B, 0x81, 0x80, 0x01, 0x51, 0x56};
constexpr const char* kCardType = "Quorvane Test Card";
constexpr const char* kProvider = "Quorvane Test Card Provider";

bool contains(const std::vector<std::u16string>& names, const std::u16string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// alice's record in vpcd's first reader.
SmartCardInfo aliceRecord(const std::u16string& container)
{
    return {u"", kFirstReader, u"Quorvane Test Card", u"Quorvane Test Card Provider", container, false};
}

class PcscdScenario : public qvtest::pcscd::PcscdMachine {
protected:
    void SetUp() override
    {
        PcscdMachine::SetUp();
        if (IsSkipped()) return;
        qvsim::SmartCardType type{kCardType, kCardAtr, kProvider};
        type.certificates = {{qvtestcerts::makeUserCertificateDer("Alice", "Alice@Corp.EXAMPLE"), "ctr-1"}};
        qvsim::setSmartCardTypes({type});
    }

    void TearDown() override
    {
        card_.remove();
        PcscdMachine::TearDown();
    }

    qvtest::pcscd::VirtualCard card_{kCardAtr, qvtest::pcscd::kVpcdPort};
    nc::smartcard::SmartCardManager manager{static_cast<int>(SCARD_SCOPE_SYSTEM)};
};

TEST_F(PcscdScenario, ListsVpcdsReadersWithTheMachinesDeviceTypes)
{
    const std::vector<std::u16string> all = manager.get_connected_readers(0);
    EXPECT_TRUE(contains(all, kFirstReader));
    EXPECT_TRUE(contains(all, kSecondReader));
    // Readers the machine does not list are physical; the machine may make one virtual.
    EXPECT_TRUE(contains(manager.get_connected_readers(2), kSecondReader));
    qvsim::plugInSmartCardReader({"Virtual PCD 00 01", SCARD_READER_TYPE_TPM, std::nullopt});
    EXPECT_EQ(manager.get_connected_readers(1), std::vector<std::u16string>{kSecondReader});
    EXPECT_FALSE(contains(manager.get_connected_readers(2), kSecondReader));
    EXPECT_FALSE(manager.reader_has_card(kFirstReader));
}

TEST_F(PcscdScenario, TheVirtualCardIsListedByItsUsersCertificateWhileConnected)
{
    card_.insert();
    ASSERT_TRUE(eventually([&] { return manager.reader_has_card(kFirstReader); }))
        << "vpcd's reader never reported the virtual card";
    EXPECT_FALSE(manager.reader_has_card(kSecondReader));

    const SmartCardInfo card = manager.extract_smart_card_info_from_reader(kFirstReader, u"inst-7");
    EXPECT_EQ(card, (SmartCardInfo{u"inst-7", kFirstReader, u"Quorvane Test Card", u"Quorvane Test Card Provider",
                                   u"\\\\.\\Virtual PCD 00 00\\", false}));
    EXPECT_EQ(manager.get_available_smartcards(), (SmartCardsByUser{{"alice@corp.example", {aliceRecord(u"ctr-1")}}}));
    EXPECT_EQ(manager.get_available_smartcards_seq(),
              (SmartCardsByUser{{"alice@corp.example", {aliceRecord(u"ctr-1")}}}));

    card_.remove();
    ASSERT_TRUE(eventually([&] { return !manager.reader_has_card(kFirstReader); }))
        << "vpcd's reader never reported the card gone";
    EXPECT_TRUE(manager.get_available_smartcards().empty());
}

// pcsc-lite's 64-bit statuses reach the caller as the 32-bit Windows ones.
TEST_F(PcscdScenario, StatusesAreTheWindowsStatuses)
{
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(SCardGetDeviceTypeIdW(context, u"No Such Reader", &type), SCARD_E_UNKNOWN_READER);
    SCARD_READERSTATEW state{};
    state.szReader = kFirstReader;
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState & (SCARD_STATE_EMPTY | SCARD_STATE_CHANGED),
              SCARD_STATE_EMPTY | SCARD_STATE_CHANGED);
    state.dwCurrentState = state.dwEventState;
    EXPECT_EQ(SCardGetStatusChangeW(context, 200, &state, 1), SCARD_E_TIMEOUT);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectW(context, kFirstReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol),
              SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE);
}

// The manager's monitor over pcscd: the card that vpcd's reader gains and loses is reported by
// user; the manager then stops within its bounded waits.
TEST_F(PcscdScenario, AStartedManagerReportsTheVirtualCardComingAndGoing)
{
    using nc::smartcard::ProcessingState;
    // Its log, to see the events thread's first inventory (no card yet) done.
    const std::string logPath = folder_.file("login.log");
    nc::logging::setLogFilePath(logPath);
    const auto logged = [&](const std::string& text) {
        std::ifstream in(logPath);
        std::stringstream content;
        content << in.rdbuf();
        return content.str().find(text) != std::string::npos;
    };
    qvtest::pcscd::MonitorReports reports;
    auto monitor = std::make_unique<nc::smartcard::SmartCardManager>(static_cast<int>(SCARD_SCOPE_SYSTEM));
    monitor->start_monitoring(reports.cardsCallback(), reports.stateCallback());
    // The PnP wait and the connected readers' wait are both under way.
    ASSERT_TRUE(eventually([&] { return logged("No smartcards available") && qvsim::smartCardWaitsUnderWay() >= 2; }));

    card_.insert();
    ASSERT_TRUE(reports.waitForCards(1)) << "no cards callback for the inserted card";
    std::vector<qvtest::pcscd::MonitorReports::Cards> cards = reports.cards();
    const SmartCardsByUser alice = {{"alice@corp.example", {aliceRecord(u"ctr-1")}}};
    EXPECT_EQ(cards.at(0), (qvtest::pcscd::MonitorReports::Cards{alice, {}}));
    EXPECT_EQ(reports.states(), (std::vector<ProcessingState>{ProcessingState::Started, ProcessingState::Finished}));

    card_.remove();
    ASSERT_TRUE(reports.waitForCards(2)) << "no cards callback for the removed card";
    cards = reports.cards();
    EXPECT_EQ(cards.at(1), (qvtest::pcscd::MonitorReports::Cards{{}, alice}));
    EXPECT_EQ(reports.states(), (std::vector<ProcessingState>{ProcessingState::Started, ProcessingState::Finished,
                                                             ProcessingState::Started, ProcessingState::Finished}));

    // Its waits are 3 s at most (pcscd's waits take real time).
    const auto stopping = Clock::now();
    monitor.reset();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_EQ(reports.cards().size(), 2u);
    nc::logging::setLogFilePath("");
}

}  // namespace
