// The hold of platform/sim/calls.h on the smart-card functions a card reading and a reader
// monitor begin with: SCardConnectW and SCardListReadersW are counted and recorded, and a held
// call waits, after its count and before anything else, until the test lets it go, while the
// other functions go on.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/winscard.h"

namespace {

class SmartCardHoldTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::SmartCard card;
        card.atr = {0x3B, 0x02, 0x43, 0x43};
        qvsim::plugInSmartCardReader({"Reader A", 0x20, card});
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(SCardReleaseContext(context_), SCARD_S_SUCCESS);
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        qvsim::reset();
    }

    LONG connect(const char16_t* reader)
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        const LONG status = SCardConnectW(context_, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
        if (status == SCARD_S_SUCCESS) EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        return status;
    }

    LONG listReaders()
    {
        DWORD length = 0;
        return SCardListReadersW(context_, nullptr, nullptr, &length);
    }

    SCARDCONTEXT context_ = 0;
};

TEST_F(SmartCardHoldTest, AHeldCallWaitsUntilReleasedWhileOtherFunctionsGoOn)
{
    const struct {
        const char* function;
        std::vector<std::string> names;
        const char* other;  // a call of the other function, which the hold does not keep
    } cases[] = {
        {"SCardConnectW", {"Reader A"}, "SCardListReadersW"},
        {"SCardListReadersW", {}, "SCardConnectW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        const std::string function = c.function;
        const auto call = [&](const std::string& name) {
            return name == "SCardConnectW" ? connect(u"Reader A") : listReaders();
        };
        const std::size_t before = qvsim::callCount(function);
        qvsim::holdCalls(function);
        auto held = std::async(std::launch::async, call, function);
        ASSERT_TRUE(qvsim::waitUntilHeld(function));
        EXPECT_EQ(qvsim::callCount(function), before + 1);
        EXPECT_EQ(qvsim::endedCalls(function), before);
        EXPECT_EQ(qvsim::nameCalls(function).back().names, c.names);
        // The test acts meanwhile: the other function answers, the held call stays.
        EXPECT_EQ(call(c.other), SCARD_S_SUCCESS);
        EXPECT_EQ(qvsim::endedCalls(function), before);

        qvsim::releaseCalls(function);
        EXPECT_EQ(held.get(), SCARD_S_SUCCESS);
        EXPECT_EQ(qvsim::endedCalls(function), before + 1);
    }
}

// The held call goes on with the machine as it is when released, and an injected status is
// answered after the hold.
TEST_F(SmartCardHoldTest, AReleasedCallSeesTheMachineAsItIsThen)
{
    qvsim::holdCalls("SCardConnectW");
    auto held = std::async(std::launch::async, [&] { return connect(u"Reader A"); });
    ASSERT_TRUE(qvsim::waitUntilHeld("SCardConnectW"));
    qvsim::removeSmartCard("Reader A");
    qvsim::releaseCalls("SCardConnectW");
    EXPECT_EQ(held.get(), SCARD_W_REMOVED_CARD);

    qvsim::holdCalls("SCardConnectW");
    qvsim::injectFailure("SCardConnectW", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    held = std::async(std::launch::async, [&] { return connect(u"Reader B"); });
    ASSERT_TRUE(qvsim::waitUntilHeld("SCardConnectW"));
    qvsim::releaseCalls("SCardConnectW");
    EXPECT_EQ(held.get(), SCARD_E_NO_SERVICE);
    EXPECT_EQ(qvsim::nameCalls("SCardConnectW").back().names, std::vector<std::string>{"Reader B"});

    // A reset lets held calls go; the call then answers from the service before or after the
    // reset's own turn.
    qvsim::holdCalls("SCardListReadersW");
    auto listing = std::async(std::launch::async, [&] { return listReaders(); });
    ASSERT_TRUE(qvsim::waitUntilHeld("SCardListReadersW"));
    qvsim::reset();
    const LONG listed = listing.get();
    EXPECT_TRUE(listed == SCARD_S_SUCCESS || listed == SCARD_E_SERVICE_STOPPED) << listed;
}

}  // namespace
