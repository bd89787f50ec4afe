// readerCardChange: what one reader state after a status wait says about the card in it, and the
// lines it writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/smartcard/reader_card_change.h"
#include "tests/devices/smartcard_machine.h"

namespace {

using nc::smartcard::ReaderChange;
using nc::smartcard::readerCardChange;
using qvtest::LogLine;

class ReaderCardChangeTest : public qvtest::SmartCardMachineTest {};

TEST_F(ReaderCardChangeTest, ComparesThePresenceOfTheCardWithoutItsUsageBits)
{
    const std::string states = "Reader states: 'Reader A' dwEventState=0x";
    const struct {
        DWORD event;
        DWORD current;
        ReaderChange expected;
        std::vector<LogLine> lines;
    } cases[] = {
        {0x00000122, 0x00000010, ReaderChange::CardInserted,
         {{"XTRCE", states + "00000022 dwCurrentState=0x00000010"},
          {"DEBUG", "Reader 'Reader A recieved a card"}}},
        {0x00000012, 0x00000020, ReaderChange::CardRemoved,
         {{"XTRCE", states + "00000012 dwCurrentState=0x00000020"},
          {"DEBUG", "Reader 'Reader A lost a card"}}},
        // Without SCARD_STATE_CHANGED nothing is looked at.
        {0x00000020, 0x00000010, ReaderChange::None, {}},
        // Equal once the usage bits are cleared.
        {0x000001A2, 0x00000022, ReaderChange::None, {}},
        // Only the count of card events moved: the states are logged, the card stayed.
        {0x00020022, 0x00010022, ReaderChange::None,
         {{"XTRCE", states + "00020022 dwCurrentState=0x00010022"}}},
        // The usage bits of the current state are cleared as well; the high word is kept.
        {0x00020012, 0x00010522, ReaderChange::CardRemoved,
         {{"XTRCE", states + "00020012 dwCurrentState=0x00010022"},
          {"DEBUG", "Reader 'Reader A lost a card"}}},
    };
    const std::u16string reader = u"Reader A";
    for (const auto& c : cases) {
        SCARD_READERSTATEW state{};
        state.szReader = reader.c_str();
        state.dwEventState = c.event;
        state.dwCurrentState = c.current;
        ReaderChange change = ReaderChange::None;
        const auto lines = log([&] { change = readerCardChange(state); });
        EXPECT_EQ(change, c.expected) << std::hex << c.event << " " << c.current;
        EXPECT_EQ(lines, c.lines) << std::hex << c.event << " " << c.current;
    }
}

}  // namespace
