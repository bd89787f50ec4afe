// A simulated machine with smart-card readers for the tests of the smart-card enumeration: the
// card database, the user certificates of the test cards (made once per process), the cards the
// tests put into readers, and the check that every test leaves nothing of WinSCard, the key
// storage or the certificate stores open and used only contexts of the system scope.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/smartcard/smart_card_manager.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/ncrypt.h"
#include "platform/winscard.h"
#include "runtime/log.h"
#include "runtime/system_error.h"
#include "runtime/text_conversion.h"
#include "tests/support/stderr_capture.h"
#include "tools/testcerts/certificate_maker.h"

namespace qvtest {

inline const std::vector<std::uint8_t> CORP_ATR = {0x3B, 0x81, 0x80, 0x01, 0x43, 0x42};
inline const std::vector<std::uint8_t> LOCKED_ATR = {0x3B, 0x02, 0x4C, 0x4B};
inline const std::vector<std::uint8_t> BOB_ATR = {0x3B, 0x02, 0x42, 0x42};

// The user certificates, made once per process.
struct TestCertificates {
    std::vector<std::uint8_t> alice = qvtestcerts::makeUserCertificateDer("Alice", "Alice@Corp.EXAMPLE");
    std::vector<std::uint8_t> asa = qvtestcerts::makeUserCertificateDer("Asa", "ÅSA@Corp.Example");
    std::vector<std::uint8_t> bob = qvtestcerts::makeUserCertificateDer("Bob", "bob@corp.example");
    std::vector<std::uint8_t> withoutUpn = qvtestcerts::makeUserCertificateDer("Nobody", "");
};
inline const TestCertificates& certificates()
{
    static const TestCertificates made;
    return made;
}

// The card of the certificate tests: alice twice, Åsa, one certificate without UPN and one
// without key information.
inline qvsim::SmartCard corpCard()
{
    const TestCertificates& c = certificates();
    return {CORP_ATR,
            {{c.alice, "ctr-1"}, {c.alice, "ctr-2"}, {c.asa, "ctr-3"}, {c.withoutUpn, "ctr-4"},
             {c.alice, std::nullopt}},
            false};
}

inline qvsim::SmartCard lockedCard() { return {LOCKED_ATR, {{certificates().bob, "b-9"}}, false}; }
inline qvsim::SmartCard unresponsiveCard() { return {CORP_ATR, {}, true}; }

// The record of the card in a reader, with a container.
inline nc::smartcard::SmartCardInfo cardRecord(const std::u16string& reader, const std::u16string& container,
                                               const std::u16string& card = u"Corp Card",
                                               const std::u16string& provider = u"Corp Card Provider")
{
    return {u"", reader, card, provider, container, false};
}

// The text form of a WinSCard status.
inline std::string scardText(LONG status) { return nc::err::WinScardError(status).toString(); }

inline bool hasLine(const std::vector<LogLine>& lines, const std::string& level, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), LogLine{level, text}) != lines.end();
}
inline bool hasLevel(const std::vector<LogLine>& lines, const std::string& level)
{
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.level == level; });
}

class SmartCardMachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        level_ = nc::logging::exchangeLevel(nc::logging::XTRCE);
        logPath_ = nc::logging::setLogFilePath("");
        nc::logging::threadLogState().firstLine = false;
        qvsim::setSmartCardTypes({{"Corp Card", CORP_ATR, "Corp Card Provider"},
                                  {"Locked Card", LOCKED_ATR, "Locked Provider", false},
                                  {"Bob Card", BOB_ATR, "Bob Card Provider"}});
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        for (const std::uint32_t scope : qvsim::establishedSmartCardContextScopes())
            EXPECT_EQ(scope, SCARD_SCOPE_SYSTEM);
        nc::logging::setLogFilePath(logPath_);
        nc::logging::exchangeLevel(level_);
        qvsim::reset();
    }

    static void plugIn(const std::string& name, std::uint32_t type, std::optional<qvsim::SmartCard> card = {})
    {
        qvsim::plugInSmartCardReader({name, type, std::move(card)});
    }

    // Runs `body` and gives its log lines.
    template <typename F>
    static std::vector<LogLine> log(F&& body)
    {
        return logged(std::forward<F>(body));
    }

    nc::smartcard::SmartCardManager manager{static_cast<int>(SCARD_SCOPE_SYSTEM)};

private:
    int level_ = 0;
    std::string logPath_;
};

}  // namespace qvtest
