// Folding a later card change into one not applied yet: applied as one, the folded change must
// leave the tile list as the two applied in turn would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/card_changes.h"
#include "runtime/text_conversion.h"

namespace {

using kestrov::mergeCardChanges;
using kestrov::SmartcardStateChangeData;
using nc::smartcard::SmartCardInfo;
using nc::smartcard::SmartCardsByUser;

// Cards made here differ only in reader and container, the other fields being fixed, so those two
// alone decide whether a merge takes two of them for the same card.
SmartCardInfo card(const std::string& reader, const std::string& container = "ctr-1")
{
    return {u"", nc::utf8ToWide(reader), u"Corp Card", u"Corp Provider",
            nc::utf8ToWide(container), false};
}

const std::string kJdoe = "jdoe@corp.example.com";
const std::string kLena = "lena.berg@emea.example.org";

TEST(CardChangesTest, ALaterChangeIsFoldedIn)
{
    // a and b share the container ctr-1 and differ only in their reader, while c differs from both
    // in reader and container.
    const SmartCardInfo a = card("Reader A");
    const SmartCardInfo b = card("Reader B");
    const SmartCardInfo c = card("Reader C", "ctr-3");
    const struct {
        const char* name;
        // Each change lists the inserted cards by user first, then the removed ones: {{{kJdoe,
        // {a}}}, {}} inserts a and removes nothing. With a and b inserted earlier and a removed
        // later, the fold must hold b as inserted and no removal, because the pair for a cancels
        // out.
        SmartcardStateChangeData earlier, later, folded;
    } cases[] = {
        {"two insertions of one user accumulate in order",
         {{{kJdoe, {a}}}, {}}, {{{kJdoe, {b}}}, {}}, {{{kJdoe, {a, b}}}, {}}},
        {"insertions of two users keep their users",
         {{{kJdoe, {a}}}, {}}, {{{kLena, {c}}}, {}}, {{{kJdoe, {a}}, {kLena, {c}}}, {}}},
        {"a card inserted, then removed: neither",
         {{{kJdoe, {a, b}}}, {}}, {{}, {{kJdoe, {a}}}}, {{{kJdoe, {b}}}, {}}},
        {"a card removed, then back: neither, so its tile stays",
         {{}, {{kJdoe, {a}}}}, {{{kJdoe, {a}}}, {}}, {{}, {}}},
        {"two removals accumulate",
         {{}, {{kJdoe, {a}}}}, {{}, {{kLena, {c}}}}, {{}, {{kJdoe, {a}}, {kLena, {c}}}}},
        {"a removal of another card keeps an insertion",
         {{{kJdoe, {a}}}, {}}, {{}, {{kJdoe, {b}}}}, {{{kJdoe, {a}}}, {{kJdoe, {b}}}}},
        {"the same container in another reader is another card",
         {{{kJdoe, {a}}}, {}}, {{}, {{kJdoe, {card("Reader B", "ctr-1")}}}},
         {{{kJdoe, {a}}}, {{kJdoe, {card("Reader B", "ctr-1")}}}}},
        {"a card reported twice is kept once, and one removal takes it away",
         {{{kJdoe, {a}}}, {}}, {{{kJdoe, {a}}}, {}}, {{{kJdoe, {a}}}, {}}},
        {"a later batch that inserts and removes one card",
         {{{kLena, {c}}}, {}}, {{{kJdoe, {a}}}, {{kJdoe, {a}}}}, {{{kLena, {c}}}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SmartcardStateChangeData folded = mergeCardChanges(c.earlier, c.later);
        // Whole containers are compared, so the order of a user's cards counts, and a user left
        // behind with an empty card list would fail the cases that expect nothing.
        EXPECT_EQ(folded.insertedCards, c.folded.insertedCards);
        EXPECT_EQ(folded.removedCards, c.folded.removedCards);
    }
    // A card inserted twice and removed once is gone.
    const SmartcardStateChangeData twice =
        mergeCardChanges({{{kJdoe, {a}}}, {}}, {{{kJdoe, {a}}}, {}});
    // The first fold's result goes in as the earlier change, so a second copy of a kept by that
    // fold could outlive the single removal and show up here.
    const SmartcardStateChangeData gone = mergeCardChanges(twice, {{}, {{kJdoe, {a}}}});
    EXPECT_TRUE(gone.insertedCards.empty());
    EXPECT_TRUE(gone.removedCards.empty());
}

}  // namespace
