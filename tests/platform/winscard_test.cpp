// The simulated smart-card service behind WinSCard and the card key storage: status waits on the
// held steady clock, the PnP pseudo-reader, the service's life, buffers, and the certificates a
// card's key storage hands out.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/ncrypt.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/wincrypt.h"
#include "platform/winscard.h"
#include "tests/support/steady_clock_driver.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using qvtest::SECOND;
// Steady-clock steps are counted in nanoseconds, so a millisecond is 1'000'000 of them and 999 *
// MILLISECOND falls one millisecond short of a 1000 ms time-out.
constexpr std::int64_t MILLISECOND = 1'000'000;

// The low half of the second byte, 3, announces three historical bytes and the high half, 0, no
// interface bytes: 2 + 3 = 5 bytes in all. The length has to fit, since setSmartCardTypes refuses
// an ATR that is shorter or longer than it announces.
const std::vector<std::uint8_t> kAtr = {0x3B, 0x03, 0x51, 0x56, 0x31};

// Builds the card that the tests insert. Each one carries kAtr, which is how a card is matched to
// the "Corp Card" type where a test registers it. The protocols stay at their default, which
// allows both T=0 and T=1; tests that need another set change the field afterwards.
qvsim::SmartCard card(std::vector<qvsim::SmartCardCertificate> certificates = {})
{
    return {kAtr, std::move(certificates), false};
}

// Base of all fixtures here. The steady clock stands still unless a test advances it, so a status
// wait ends through an event or an explicit advance, not because a test ran slowly. Each test must
// give back its contexts, card handles, buffers, stores and providers itself, because TearDown
// compares the live objects with empty counts.
class WinScardTest : public qvtest::HeldSteadyClockTest {
protected:
    void TearDown() override
    {
        // Nothing of the service or the key storage may stay open after a test.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        // The base's TearDown comes last, so the counts above are taken while the state the test
        // left behind is still in place.
        qvtest::HeldSteadyClockTest::TearDown();
    }

    // Uses EXPECT because a gtest ASSERT can't be used in a function that returns a value; after a
    // failure the test goes on with whatever handle is in `context`. The caller owns the context
    // and must release it.
    SCARDCONTEXT establish()
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    // A status wait on another thread, on its own copy of the states.
    struct Wait {
        // The waiting thread writes into this vector, so read it only after status.get() has
        // returned. It is declared before `status` on purpose: members are destroyed in reverse
        // order, and the destructor of a future from std::async blocks until its thread is done,
        // so the vector outlives the call that uses it.
        std::vector<SCARD_READERSTATEW> states;
        std::future<LONG> status;
    };
    // Starts a status wait and returns once it is known to be under way or already over. A test
    // can then change the readers or advance the clock, sure that the wait is there to notice. The
    // test has to bring every wait it starts to an end, since destroying the Wait blocks until the
    // call returns.
    std::unique_ptr<Wait> startWait(SCARDCONTEXT context, DWORD timeout,
                                    std::vector<SCARD_READERSTATEW> states)
    {
        auto wait = std::make_unique<Wait>();
        wait->states = std::move(states);
        // Taken before the thread starts; a count read later could already include the new wait,
        // and the comparison below would then not see it arrive.
        const std::size_t before = qvsim::smartCardWaitsUnderWay();
        // The thread gets the plain address because the unique_ptr is moved out to the caller. The
        // Wait itself stays where it is on the heap, so the address remains valid.
        Wait* raw = wait.get();
        wait->status = std::async(std::launch::async, [=] {
            return SCardGetStatusChangeW(context, timeout, raw->states.data(),
                                         static_cast<DWORD>(raw->states.size()));
        });
        // Without this, a test could advance the clock by 999 ms before the wait had begun, and
        // that time would not count towards its time-out. The second condition covers a call that
        // returns at once and so might never be seen in the count.
        EXPECT_TRUE(qvtest::eventually([&] {
            return qvsim::smartCardWaitsUnderWay() > before || qvtest::isReady(raw->status);
        }));
        return wait;
    }
};

// Makes one entry for a status call. Only the pointer to the name is kept, so the name must
// outlive the call; the tests pass literals and constants.
SCARD_READERSTATEW stateOf(const char16_t* reader, DWORD current)
{
    SCARD_READERSTATEW state{};
    state.szReader = reader;
    state.dwCurrentState = current;
    // A value that no test expects as a result, so an entry the service failed to fill in shows up
    // in the comparison.
    state.dwEventState = SCARD_STATE_UNKNOWN;
    return state;
}

// A1: the wait follows the held clock; a card insertion ends it at once with the counter raised;
// the event state passed back waits again.
TEST_F(WinScardTest, StatusWaitFollowsTheHeldClockAndEndsAtACardInsertion)
{
    qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, std::nullopt});
    const SCARDCONTEXT context = establish();

    // With SCARD_STATE_UNAWARE the caller claims no knowledge, so the call reports the present
    // state at once, even with a time-out of 0.
    SCARD_READERSTATEW first = stateOf(u"Reader A", SCARD_STATE_UNAWARE);
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, &first, 1), SCARD_S_SUCCESS);
    // The high word is the reader's card event counter. No card has come or gone yet, so it is 0
    // and only the flags remain.
    EXPECT_EQ(first.dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY);

    // Nothing changes: the time-out comes only once the clock has advanced by 1000 ms.
    auto timedOut = startWait(context, 1000, {stateOf(u"Reader A", first.dwEventState)});
    // Must stay unfinished for the whole of REACTION_TIME. The state passed in still has
    // SCARD_STATE_CHANGED set from the first answer, so this also shows that the flag alone
    // doesn't count as a difference.
    EXPECT_FALSE(qvtest::eventually([&] { return qvtest::isReady(timedOut->status); },
                                    qvtest::REACTION_TIME));
    // 999 of the 1000 ms: the wait must still hold, and the single millisecond added afterwards
    // must end it.
    qvsim::advanceSteadyClock(999 * MILLISECOND);
    EXPECT_FALSE(qvtest::eventually([&] { return qvtest::isReady(timedOut->status); },
                                    qvtest::REACTION_TIME));
    qvsim::advanceSteadyClock(MILLISECOND);
    EXPECT_EQ(timedOut->status.get(), SCARD_E_TIMEOUT);

    auto inserted = startWait(context, 1000, {stateOf(u"Reader A", first.dwEventState)});
    // The clock stands still from here on, so only the insertion can end this wait.
    qvsim::insertSmartCard("Reader A", card());
    ASSERT_EQ(inserted->status.get(), SCARD_S_SUCCESS);
    const DWORD event = inserted->states[0].dwEventState;
    // One insertion gives counter 1: 0x10000 | 0x2 (changed) | 0x20 (present) = 0x10022.
    EXPECT_EQ(event, (1u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
    EXPECT_EQ(inserted->states[0].cbAtr, kAtr.size());

    auto again = startWait(context, 1000, {stateOf(u"Reader A", event)});
    // Counter and flags match what the service has now, so there is nothing to report until the
    // next card event.
    EXPECT_FALSE(qvtest::eventually([&] { return qvtest::isReady(again->status); },
                                    qvtest::REACTION_TIME));
    qvsim::removeSmartCard("Reader A");
    ASSERT_EQ(again->status.get(), SCARD_S_SUCCESS);
    // Removal raises the counter as well, from 1 to 2; it counts events, not cards: 0x20000 | 0x2
    // (changed) | 0x10 (empty) = 0x20012.
    EXPECT_EQ(again->states[0].dwEventState, (2u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_EMPTY);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// A1: the PnP pseudo-reader's high word holds the reader count.
TEST_F(WinScardTest, PnpWaitEndsWithTheNewReaderCount)
{
    const SCARDCONTEXT context = establish();
    SCARD_READERSTATEW pnp = stateOf(SCARD_PNP_NOTIFICATION, SCARD_STATE_UNAWARE);
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_S_SUCCESS);
    // Only the high word is compared, as it alone carries the number of readers: none so far.
    EXPECT_EQ(pnp.dwEventState >> 16, 0u);

    auto plugged = startWait(context, 3000, {stateOf(SCARD_PNP_NOTIFICATION, pnp.dwEventState)});
    // The reader arrives with a card in it and the count is still 1, because the word counts
    // readers and ignores cards.
    qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, card()});
    ASSERT_EQ(plugged->status.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(plugged->states[0].dwEventState >> 16, 1u);
    EXPECT_NE(plugged->states[0].dwEventState & SCARD_STATE_CHANGED, 0u);

    // The answer of the last wait becomes the known state of the next. If the old count 0 were
    // passed again, the wait would end at once on the difference from 1.
    auto unplugged =
        startWait(context, 3000, {stateOf(SCARD_PNP_NOTIFICATION, plugged->states[0].dwEventState)});
    qvsim::unplugSmartCardReader("Reader A");
    ASSERT_EQ(unplugged->status.get(), SCARD_S_SUCCESS);
    // The count goes back down to 0, unlike a reader's card counter, which a removal raises.
    EXPECT_EQ(unplugged->states[0].dwEventState >> 16, 0u);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// Several changes applied at once are seen by one wait together.
TEST_F(WinScardTest, OneWaitSeesChangesAppliedTogether)
{
    qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, std::nullopt});
    qvsim::plugInSmartCardReader({"Reader B", SCARD_READER_TYPE_USB, card()});
    const SCARDCONTEXT context = establish();
    std::vector<SCARD_READERSTATEW> states = {stateOf(u"Reader A", SCARD_STATE_UNAWARE),
                                              stateOf(u"Reader B", SCARD_STATE_UNAWARE)};
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, states.data(), 2), SCARD_S_SUCCESS);
    // Each reported state becomes the known one, so the wait below starts with nothing to report
    // for either reader.
    for (auto& state : states) state.dwCurrentState = state.dwEventState;

    auto wait = startWait(context, 1000, states);
    // Reader A is empty and Reader B holds a card, so each change fits its reader's present state.
    qvsim::SmartCardChange insert{qvsim::SmartCardChange::Kind::Insert, {"Reader A"}, card()};
    qvsim::SmartCardChange remove{qvsim::SmartCardChange::Kind::Remove, {"Reader B"}, {}};
    // Both changes go in with one call. Made one after the other, the first could end the wait
    // before the second was in place, and one of the entries below would show the old state.
    qvsim::applySmartCardChanges({insert, remove});
    ASSERT_EQ(wait->status.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait->states[0].dwEventState, (1u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
    // Reader B was plugged in with its card, which left its counter at 0; the removal is its first
    // event, hence 1.
    EXPECT_EQ(wait->states[1].dwEventState, (1u << 16) | SCARD_STATE_CHANGED | SCARD_STATE_EMPTY);

    // A refused change leaves everything as it was.
    EXPECT_THROW(qvsim::applySmartCardChanges({remove, remove}), std::invalid_argument);
    // Asks afresh with an unaware state. Had a refused removal still been counted, the counter
    // would now read 2 instead of 1.
    SCARD_READERSTATEW b = stateOf(u"Reader B", SCARD_STATE_UNAWARE);
    ASSERT_EQ(SCardGetStatusChangeW(context, 0, &b, 1), SCARD_S_SUCCESS);
    // An answer to an unaware state carries SCARD_STATE_CHANGED, so the flag is masked out and
    // only counter and presence are compared.
    EXPECT_EQ(b.dwEventState & ~SCARD_STATE_CHANGED, (1u << 16) | SCARD_STATE_EMPTY);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// Follows two contexts through the service's life: one is cut off by a stop, the other by a
// log-off. Both statuses stick to their context, and both contexts must still be released.
TEST_F(WinScardTest, StopRestartAndLogOffEndWaitsWithTheirStatuses)
{
    const SCARDCONTEXT before = establish();
    const std::vector<SCARD_READERSTATEW> pnp = {stateOf(SCARD_PNP_NOTIFICATION, 0)};
    std::vector<SCARD_READERSTATEW> current = pnp;
    ASSERT_EQ(SCardGetStatusChangeW(before, 0, current.data(), 1), SCARD_S_SUCCESS);
    // The wait has to start from the current state; otherwise it would end with success before the
    // stop could end it.
    current[0].dwCurrentState = current[0].dwEventState;

    // With an infinite time-out on a held clock, only the stop can end this wait.
    auto stopped = startWait(before, INFINITE_SCARD_TIMEOUT, current);
    qvsim::stopSmartCardService();
    EXPECT_EQ(stopped->status.get(), SCARD_E_SERVICE_STOPPED);
    SCARDCONTEXT refused = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &refused), SCARD_E_NO_SERVICE);

    qvsim::startSmartCardService();
    // A context of before the stop stays stopped; a new one works.
    EXPECT_EQ(SCardGetStatusChangeW(before, 0, current.data(), 1), SCARD_E_SERVICE_STOPPED);
    // The service needs to be running again first, as the refused call above shows. `current` is
    // still right for the new context, because no reader was plugged in meanwhile.
    const SCARDCONTEXT after = establish();
    auto cancelled = startWait(after, INFINITE_SCARD_TIMEOUT, current);
    qvsim::cancelSmartCardWaitsAsAtLogOff();
    EXPECT_EQ(cancelled->status.get(), SCARD_E_SYSTEM_CANCELLED);
    // The cancellation lasts: a fresh call with time-out 0 on the same context gets the same
    // status, though no wait was under way.
    EXPECT_EQ(SCardGetStatusChangeW(after, 0, current.data(), 1), SCARD_E_SYSTEM_CANCELLED);

    // Neither the stop nor the log-off closes a context. Both still count as open, each with scope
    // 2, SCARD_SCOPE_SYSTEM.
    EXPECT_EQ(qvsim::openSmartCardContextScopes(), (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(SCardReleaseContext(before), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(after), SCARD_S_SUCCESS);
    // A released context is no longer known to the service, so a second release is refused as an
    // invalid handle.
    EXPECT_EQ(SCardReleaseContext(after), SCARD_E_INVALID_HANDLE);
}

// Walks the path of a real caller: list the readers, connect, read name and ATR, find the card
// type by the ATR and the provider by the card type. Each result feeds the next call, and the
// buffers the service allocates are counted along the way.
TEST_F(WinScardTest, ListsReadersCardsAndProvidersIntoAllocatedBuffers)
{
    const SCARDCONTEXT context = establish();
    LPWSTR names = nullptr;
    // With SCARD_AUTOALLOCATE the service allocates the block and stores its address through the
    // buffer argument. That argument is therefore really a pointer to the pointer, which is why it
    // is cast.
    DWORD length = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&names), &length),
              SCARD_E_NO_READERS_AVAILABLE);

    // An ATR is as long as its format and interface bytes say.
    EXPECT_THROW(qvsim::setSmartCardTypes({{"Short", {0x3B, 0x05, 0x01}, "P"}}), std::invalid_argument);
    // The second byte announces one historical byte and a first protocol byte, which leads to a
    // second one naming T=1. An ATR that names T=1 ends with a check byte, so the length is 1 + 1
    // + 2 + 1 + 1 = 6. These five bytes are refused, while "T1 Card" below has all six.
    EXPECT_THROW(qvsim::setSmartCardTypes({{"Long", {0x3B, 0x81, 0x80, 0x01, 0x43}, "P"}}),
                 std::invalid_argument);
    // The card put into Reader A carries kAtr, so this entry is what lets SCardListCardsW and the
    // provider query find it further down.
    qvsim::setSmartCardTypes({{"Corp Card", kAtr, "Corp Card Provider"},
                              {"T1 Card", {0x3B, 0x81, 0x80, 0x01, 0x43, 0x42}, "T1 Provider"}});
    qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, card()});
    qvsim::plugInSmartCardReader({"TPM VSC", SCARD_READER_TYPE_TPM, std::nullopt});
    // The length is both input and output, so the request to allocate is written again before each
    // such call.
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&names), &length),
              SCARD_S_SUCCESS);
    // The list holds each name with its own null and one more null at the end: (8 + 1) + (7 + 1) +
    // 1 = 18 characters. The length is given explicitly, since both strings contain nulls.
    EXPECT_EQ(std::u16string(names, length), std::u16string(u"Reader A\0TPM VSC\0\0", 18));
    EXPECT_EQ(qvsim::liveSmartCardObjects().buffers, 1u);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);
    // The block is already gone from the service's records, so the same address is refused instead
    // of being freed twice.
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_E_INVALID_PARAMETER);

    // The size query and a caller's buffer too small.
    DWORD needed = 0;
    ASSERT_EQ(SCardListReadersW(context, nullptr, nullptr, &needed), SCARD_S_SUCCESS);
    // Counted in characters, not bytes, and the final null is included.
    EXPECT_EQ(needed, 18u);
    WCHAR small[4];
    DWORD smallLength = 4;
    EXPECT_EQ(SCardListReadersW(context, nullptr, small, &smallLength), SCARD_E_INSUFFICIENT_BUFFER);

    DWORD type = 0;
    ASSERT_EQ(SCardGetDeviceTypeIdW(context, u"TPM VSC", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_TPM);
    EXPECT_EQ(SCardGetDeviceTypeIdW(context, u"Reader Z", &type), SCARD_E_UNKNOWN_READER);

    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectW(context, u"Reader A", SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
              SCARD_S_SUCCESS);
    // The address of the live handle is passed on purpose: the refused connect must leave it
    // alone, because SCardStatusW below still uses it.
    EXPECT_EQ(SCardConnectW(context, u"TPM VSC", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &handle + 0,
                            &protocol),
              SCARD_W_REMOVED_CARD);
    // Name and ATR each get a block of their own, and both have to be freed separately later.
    LPWSTR reported = nullptr;
    DWORD reportedLength = SCARD_AUTOALLOCATE;
    LPBYTE atr = nullptr;
    DWORD atrLength = SCARD_AUTOALLOCATE;
    DWORD state = 0;
    ASSERT_EQ(SCardStatusW(handle, reinterpret_cast<LPWSTR>(&reported), &reportedLength, &state,
                           &protocol, reinterpret_cast<LPBYTE>(&atr), &atrLength),
              SCARD_S_SUCCESS);
    // The name comes as a list of strings too; building from the bare pointer stops at the first
    // null and so takes the first entry.
    EXPECT_EQ(std::u16string(reported), u"Reader A");
    EXPECT_EQ(std::vector<std::uint8_t>(atr, atr + atrLength), kAtr);

    LPWSTR cards = nullptr;
    DWORD cardsLength = SCARD_AUTOALLOCATE;
    // Looks up card types by the ATR just read. The first name in the returned list is then passed
    // on as the card name for the provider query.
    ASSERT_EQ(SCardListCardsW(context, atr, nullptr, 0, reinterpret_cast<LPWSTR>(&cards), &cardsLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(cards), u"Corp Card");
    LPWSTR provider = nullptr;
    DWORD providerLength = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardGetCardTypeProviderNameW(context, cards, SCARD_PROVIDER_CSP,
                                            reinterpret_cast<LPWSTR>(&provider), &providerLength),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(provider), u"Corp Card Provider");
    // Name, ATR, card list and provider name; the reader list was freed earlier and no longer
    // counts.
    EXPECT_EQ(qvsim::liveSmartCardObjects().buffers, 4u);
    for (const void* block : {static_cast<const void*>(reported), static_cast<const void*>(atr),
                              static_cast<const void*>(cards), static_cast<const void*>(provider)})
        EXPECT_EQ(SCardFreeMemory(context, block), SCARD_S_SUCCESS);

    // The card removed after the connection.
    qvsim::removeSmartCard("Reader A");
    DWORD noLength = 0;
    // The handle still exists but its card has left, so the answer is SCARD_W_REMOVED_CARD and not
    // an invalid handle.
    EXPECT_EQ(SCardStatusW(handle, nullptr, &noLength, &state, &protocol, nullptr, nullptr),
              SCARD_W_REMOVED_CARD);
    // Removing the card does not close the connection; the handle counts until SCardDisconnect.
    EXPECT_EQ(qvsim::liveSmartCardObjects().cardHandles, 1u);
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// An injected status answers one call of the named function and is then used up, so the next call
// reaches the service again. Both halves of the test rely on this, the first through establish().
TEST_F(WinScardTest, InjectedStatusesAnswerAnyFunction)
{
    qvsim::injectFailure("SCardEstablishContext", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_E_NO_SERVICE);
    context = establish();
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE));
    SCARD_READERSTATEW pnp = stateOf(SCARD_PNP_NOTIFICATION, 0);
    EXPECT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardGetStatusChangeW(context, 0, &pnp, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// ---- Narrow functions, protocols and APDU exchanges --------------------------------------------

TEST_F(WinScardTest, ReaderTypesHaveTheirWindowsValuesAndAPluggedReaderIsUsbUnlessSaid)
{
    EXPECT_EQ(SCARD_READER_TYPE_KEYBOARD, 0x04u);
    EXPECT_EQ(SCARD_READER_TYPE_USB, 0x20u);
    EXPECT_EQ(SCARD_READER_TYPE_NFC, 0x100u);
    // No type is set, so the expected SCARD_READER_TYPE_USB further down comes from the
    // structure's default.
    qvsim::SmartCardReader plain;
    plain.name = "Plain";
    qvsim::plugInSmartCardReader(plain);
    qvsim::plugInSmartCardReader({"Tap here", SCARD_READER_TYPE_NFC, std::nullopt});
    const SCARDCONTEXT context = establish();
    DWORD type = 0;
    ASSERT_EQ(SCardGetDeviceTypeIdA(context, "Plain", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_USB);
    ASSERT_EQ(SCardGetDeviceTypeIdA(context, "Tap here", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_NFC);
    EXPECT_EQ(SCardGetDeviceTypeIdA(context, "Reader Z", &type), SCARD_E_UNKNOWN_READER);
    // A null name is a bad argument and is told apart from a name that no reader has.
    EXPECT_EQ(SCardGetDeviceTypeIdA(context, nullptr, &type), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// The narrow functions take and return names as UTF-8 and count lengths in bytes, so an accented
// letter adds two. The connection record at the end shows that both forms reach the same service
// and are logged together.
TEST_F(WinScardTest, NarrowFunctionsNameReadersInUtf8)
{
    const SCARDCONTEXT context = establish();
    LPSTR names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCardListReadersA(context, nullptr, reinterpret_cast<LPSTR>(&names), &length),
              SCARD_E_NO_READERS_AVAILABLE);

    const std::string accented = "Lecteur \xC3\xA9 0";  // 11 bytes, 10 characters
    qvsim::plugInSmartCardReader({accented, SCARD_READER_TYPE_NFC, card()});
    qvsim::plugInSmartCardReader({"Reader B", SCARD_READER_TYPE_USB, std::nullopt});
    // Joined from separate null characters, because a single literal converted to std::string
    // would end at its first null.
    const std::string expected = accented + '\0' + "Reader B" + '\0' + '\0';
    DWORD needed = 0;
    ASSERT_EQ(SCardListReadersA(context, nullptr, nullptr, &needed), SCARD_S_SUCCESS);
    EXPECT_EQ(needed, expected.size());
    char small[8];
    DWORD smallLength = sizeof small;
    EXPECT_EQ(SCardListReadersA(context, nullptr, small, &smallLength), SCARD_E_INSUFFICIENT_BUFFER);
    // The failed call still reports the length it needs, so a caller can allocate that much and
    // try again.
    EXPECT_EQ(smallLength, expected.size());
    // Only a null group is accepted in this test; naming a group is an invalid parameter, even for
    // a size query.
    EXPECT_EQ(SCardListReadersA(context, "SCard$DefaultReaders", nullptr, &needed), SCARD_E_INVALID_PARAMETER);
    length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersA(context, nullptr, reinterpret_cast<LPSTR>(&names), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(names, length), expected);
    EXPECT_EQ(qvsim::liveSmartCardObjects().buffers, 1u);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);

    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, accented.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &handle, &protocol),
              SCARD_S_SUCCESS);
    // Card and caller both allow T=0 and T=1, and T=1 wins.
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    EXPECT_EQ(qvsim::liveSmartCardObjects().cardHandles, 1u);
    // An empty reader's card counts as removed, as on Windows, in both forms.
    SCARDHANDLE none = 0;
    EXPECT_EQ(SCardConnectA(context, "Reader B", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &none, &protocol),
              SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardConnectW(context, u"Reader B", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &none, &protocol),
              SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardConnectA(context, "Reader Z", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &none, &protocol),
              SCARD_E_UNKNOWN_READER);
    // The injected status answers before the service sees the call, so this otherwise valid
    // connect must be missing from the record below.
    qvsim::injectFailure("SCardConnectA", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(SCardConnectA(context, accented.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &none, &protocol),
              SCARD_E_NO_SERVICE);

    // Every connect that reached the service is recorded, the injected one not.
    const std::vector<qvsim::SmartCardConnection> expectedConnections = {
        {"SCardConnectA", accented, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_S_SUCCESS,
         SCARD_PROTOCOL_T1},
        {"SCardConnectA", "Reader B", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_W_REMOVED_CARD, 0},
        {"SCardConnectW", "Reader B", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_W_REMOVED_CARD, 0},
        {"SCardConnectA", "Reader Z", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER, 0},
    };
    // The entries are compared in call order. Each keeps the name of the function used, and a
    // refused connect has 0 as its active protocol.
    EXPECT_EQ(qvsim::smartCardConnections(), expectedConnections);
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// The protocol is chosen from those that card and caller have in common, with T=1 preferred when
// both remain. A T=1 card and a caller wanting T=0 share nothing, which gives
// SCARD_E_PROTO_MISMATCH. Direct sharing needs no common protocol: with a preference of 0 it
// succeeds and the protocol is undefined.
TEST_F(WinScardTest, ConnectionsNegotiateTheProtocolCardAndCallerShare)
{
    constexpr DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    const struct {
        std::uint32_t cardProtocols;
        DWORD shareMode;
        DWORD preferred;
        LONG status;
        // Compared only in rows that expect success; the 0 in the other rows is a filler.
        DWORD active;
    } cases[] = {
        {kBoth, SCARD_SHARE_SHARED, kBoth, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
        {kBoth, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
        {kBoth, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
        {qvsim::kSmartCardT0, SCARD_SHARE_SHARED, kBoth, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
        {qvsim::kSmartCardT0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_PROTO_MISMATCH, 0},
        {qvsim::kSmartCardT1, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_E_PROTO_MISMATCH, 0},
        {kBoth, SCARD_SHARE_SHARED, 0, SCARD_E_PROTO_MISMATCH, 0},
        {kBoth, SCARD_SHARE_DIRECT, 0, SCARD_S_SUCCESS, SCARD_PROTOCOL_UNDEFINED},
    };
    const SCARDCONTEXT context = establish();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "card " << c.cardProtocols << ", preferred " << c.preferred);
        qvsim::SmartCard speaking = card();
        speaking.protocols = c.cardProtocols;
        // The reader is plugged in anew for each row and unplugged at its end, so each connect
        // meets a card with just that row's protocols and the name is free again for the next.
        qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, speaking});
        SCARDHANDLE handle = 0;
        // Starts at a value no row expects, so a connect that never wrote the protocol would be
        // noticed.
        DWORD active = 0xFF;
        ASSERT_EQ(SCardConnectW(context, u"Reader A", c.shareMode, c.preferred, &handle, &active), c.status);
        if (c.status == SCARD_S_SUCCESS) {
            EXPECT_EQ(active, c.active);
            DWORD state = 0;
            DWORD reported = 0xFF;
            // Name and ATR are optional: null pointers skip them, and only state and protocol are
            // asked for.
            ASSERT_EQ(SCardStatusW(handle, nullptr, nullptr, &state, &reported, nullptr, nullptr), SCARD_S_SUCCESS);
            EXPECT_EQ(reported, c.active);
            EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        }
        qvsim::unplugSmartCardReader("Reader A");
    }
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);

    qvsim::SmartCard mute = card();
    // No protocol at all, an unknown bit alone, and both known bits with an unknown one beside
    // them. The last is refused too, so a valid part doesn't excuse the rest. The check happens
    // when the reader is plugged in, before anyone connects.
    for (const std::uint32_t protocols : {0u, 0x4u, 0x3u | 0x10000u}) {
        mute.protocols = protocols;
        EXPECT_THROW(qvsim::plugInSmartCardReader({"Reader B", SCARD_READER_TYPE_USB, mute}), std::invalid_argument);
    }
}

// Gives each test one context and a checked way to exchange commands. Tests connect through
// connect(), send through transmit() and disconnect their handles themselves; the fixture releases
// the context.
class CardTransmitTest : public WinScardTest {
protected:
    static constexpr DWORD kBoth = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    // The fifth byte, 0x08, counts the eight bytes that follow it, making 5 + 8 = 13 bytes. The
    // direct SCardTransmit calls below pass that 13 as a number, so change both together.
    const std::vector<BYTE> kSelectFido = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                           0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};

    void SetUp() override
    {
        WinScardTest::SetUp();
        context_ = establish();
    }
    void TearDown() override
    {
        // Has to come before WinScardTest::TearDown, which expects nothing of the service to be
        // open any more.
        EXPECT_EQ(SCardReleaseContext(context_), SCARD_S_SUCCESS);
        WinScardTest::TearDown();
    }

    // Offers both protocols and leaves the choice to card and service; `protocol` receives the
    // outcome, which decides the protocol information to send with.
    SCARDHANDLE connect(const char* reader, DWORD& protocol)
    {
        SCARDHANDLE handle = 0;
        EXPECT_EQ(SCardConnectA(context_, reader, SCARD_SHARE_SHARED, kBoth, &handle, &protocol), SCARD_S_SUCCESS);
        return handle;
    }

    // The answer to `command`, or the status of a failed transmission.
    struct Exchange {
        LONG status;
        std::vector<BYTE> answer;
        DWORD length;  // as the call left it
    };
    // Sends one command and checks what holds for every success: the received information names
    // the protocol that was sent, and nothing is written right behind the answer. `room` is the
    // size the service is told, so a small value provokes a buffer that is too short. On failure
    // the answer is empty and `length` holds what the call put there.
    static Exchange transmit(SCARDHANDLE handle, const SCARD_IO_REQUEST* pci, const std::vector<BYTE>& command,
                             DWORD room = 258)
    {
        // One byte more than the service is told about, filled with 0xEE. Even when an answer
        // fills the room exactly, such as 8 bytes into 8, buffer[8] is still a valid element to
        // check.
        std::vector<BYTE> buffer(room + 1, 0xEE);
        DWORD length = room;
        // Both fields start out wrong, so the checks below pass only if the call filled them in.
        SCARD_IO_REQUEST received{0xFF, 0};
        const LONG status = SCardTransmit(handle, pci, command.data(), static_cast<DWORD>(command.size()), &received,
                                          buffer.data(), &length);
        if (status == SCARD_S_SUCCESS) {
            EXPECT_EQ(received.dwProtocol, pci->dwProtocol);
            EXPECT_EQ(received.cbPciLength, sizeof(SCARD_IO_REQUEST));
            EXPECT_EQ(buffer[length], 0xEE) << "written past the answer";
            buffer.resize(length);
        } else {
            buffer.clear();
        }
        return {status, buffer, length};
    }

    SCARDCONTEXT context_ = 0;
};

// A card first looks for a fixed answer to exactly the bytes of the command. Without one, a SELECT
// gets 6A 82 (not found) and the other command tried here gets 6D 00 (instruction not supported).
// The exchange itself succeeds in either case: the refusal is in the answer, not in the returned
// status.
TEST_F(CardTransmitTest, CardsAnswerTheirFixedAnswersElseAsCardsWithoutApplication)
{
    qvsim::SmartCard fixed = card();
    // A fixed answer is sent as it stands, so it must include its two closing status bytes, here
    // 90 00.
    fixed.answers[kSelectFido] = {'F', 'I', 'D', 'O', '_', '2', '_', '1', 0x90, 0x00};
    qvsim::SmartCard t0Only = card();
    // connect() offers both protocols, so limiting the card is what makes this connection T=0.
    t0Only.protocols = qvsim::kSmartCardT0;
    qvsim::plugInSmartCardReader({"NFC", SCARD_READER_TYPE_NFC, fixed});
    qvsim::plugInSmartCardReader({"Contact", SCARD_READER_TYPE_USB, t0Only});

    DWORD t1 = 0;
    const SCARDHANDLE nfc = connect("NFC", t1);
    ASSERT_EQ(t1, SCARD_PROTOCOL_T1);
    DWORD t0 = 0;
    const SCARDHANDLE contact = connect("Contact", t0);
    ASSERT_EQ(t0, SCARD_PROTOCOL_T0);

    const std::vector<BYTE> getData = {0x80, 0xCA, 0x00, 0x00, 0x00};
    const std::vector<BYTE> selectOther = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x12, 0x34};
    const struct {
        SCARDHANDLE handle;
        const SCARD_IO_REQUEST* pci;
        std::vector<BYTE> command;
        std::vector<BYTE> answer;
    } cases[] = {
        {nfc, SCARD_PCI_T1, kSelectFido, {'F', 'I', 'D', 'O', '_', '2', '_', '1', 0x90, 0x00}},
        {nfc, SCARD_PCI_T1, selectOther, {0x6A, 0x82}},
        {nfc, SCARD_PCI_T1, getData, {0x6D, 0x00}},
        {contact, SCARD_PCI_T0, kSelectFido, {0x6A, 0x82}},
        {contact, SCARD_PCI_T0, getData, {0x6D, 0x00}},
    };
    // The contact card has no fixed answers, so the same SELECT that "NFC" answers with its text
    // yields 6A 82 there.
    for (const auto& c : cases) {
        const Exchange exchange = transmit(c.handle, c.pci, c.command);
        EXPECT_EQ(exchange.status, SCARD_S_SUCCESS);
        EXPECT_EQ(exchange.answer, c.answer);
    }
    const auto transmissions = qvsim::smartCardTransmissions();
    ASSERT_EQ(transmissions.size(), 5u);
    // The record keeps reader, protocol, command, status and answer. Index 3 below is the first
    // exchange with "Contact", which shows that all readers share one list in call order.
    EXPECT_EQ(transmissions[0], (qvsim::SmartCardTransmission{"NFC", SCARD_PROTOCOL_T1, kSelectFido, SCARD_S_SUCCESS,
                                                              cases[0].answer}));
    EXPECT_EQ(transmissions[3].reader, "Contact");
    EXPECT_EQ(transmissions[3].protocol, SCARD_PROTOCOL_T0);
    EXPECT_EQ(SCardDisconnect(nfc, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(contact, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// Each refusal is tried on the same connection, which must stay usable after it: the exchange with
// exactly enough room succeeds after three failed ones. Taking the card out comes last, because
// nothing gets through on this handle afterwards.
TEST_F(CardTransmitTest, RefusesAMismatchingPciASmallBufferARemovedCardAndInjectedStatuses)
{
    qvsim::SmartCard fixed = card();
    fixed.answers[kSelectFido] = {'U', '2', 'F', '_', 'V', '2', 0x90, 0x00};
    qvsim::plugInSmartCardReader({"NFC", SCARD_READER_TYPE_NFC, fixed});
    DWORD protocol = 0;
    const SCARDHANDLE handle = connect("NFC", protocol);

    // The T=0 information on a T=1 connection, or information shorter than its structure.
    EXPECT_EQ(transmit(handle, SCARD_PCI_T0, kSelectFido).status, SCARD_E_INVALID_VALUE);
    // The protocol is right, but a length of 4 covers just the first of the structure's two
    // DWORDs.
    const SCARD_IO_REQUEST truncated{SCARD_PROTOCOL_T1, 4};
    EXPECT_EQ(transmit(handle, &truncated, kSelectFido).status, SCARD_E_INVALID_VALUE);
    // A buffer one byte short: the size needed comes back.
    const Exchange small = transmit(handle, SCARD_PCI_T1, kSelectFido, 7);
    EXPECT_EQ(small.status, SCARD_E_INSUFFICIENT_BUFFER);
    // The answer is six characters and two status bytes, 8 in all, so a room of 7 fails by one.
    EXPECT_EQ(small.length, 8u);
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, kSelectFido, 8).answer,
              (std::vector<BYTE>{'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}));

    BYTE buffer[16];
    DWORD length = sizeof buffer;
    // Called directly because transmit() supplies its own receive structure and a full command.
    // The null passed for the receive structure is not what is refused here; each call has one
    // other bad argument.
    EXPECT_EQ(SCardTransmit(handle, nullptr, kSelectFido.data(), 13, nullptr, buffer, &length),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardTransmit(handle, SCARD_PCI_T1, kSelectFido.data(), 0, nullptr, buffer, &length),
              SCARD_E_INVALID_PARAMETER);
    // The test holds one connection, so the next number belongs to none.
    EXPECT_EQ(SCardTransmit(handle + 1, SCARD_PCI_T1, kSelectFido.data(), 13, nullptr, buffer, &length),
              SCARD_E_INVALID_HANDLE);
    qvsim::injectFailure("SCardTransmit", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, kSelectFido).status, SCARD_E_NO_SERVICE);

    // Taken out and put back: the connection was to the card that left.
    qvsim::removeSmartCard("NFC");
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, kSelectFido).status, SCARD_W_REMOVED_CARD);
    qvsim::insertSmartCard("NFC", fixed);
    // The same card is back in the same reader, yet the handle stays dead: a connection belongs to
    // one insertion, and a caller has to connect again.
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, kSelectFido).status, SCARD_W_REMOVED_CARD);

    // Only the exchanges that reached the card are recorded, the one too large with its status.
    const auto transmissions = qvsim::smartCardTransmissions();
    // The oversized answer and the one that fitted. Wrong protocol information, bad arguments, the
    // unknown handle, the injected status and the removed card all failed before the card was
    // reached.
    ASSERT_EQ(transmissions.size(), 2u);
    EXPECT_EQ(transmissions[0].status, SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(transmissions[0].answer.empty());
    EXPECT_EQ(transmissions[1].status, SCARD_S_SUCCESS);
    // The handle must be closed even though its card is gone, or it would still be counted at
    // TearDown.
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// The machine here has no security key (the keys live in platform/sim/security_keys.h): a card
// that names one the machine lacks reaches the key and, finding none, stays mute; its fixed
// answers still come first.
TEST_F(CardTransmitTest, ACardNamingAKeyTheMachineLacksIsMuteButForItsFixedAnswers)
{
    qvsim::SmartCard keyCard = card();
    // The name is not checked when the card is inserted, nor by the connect below; a missing key
    // shows only once a command has to be passed on to it.
    keyCard.securityKey = "Absent key";
    const std::vector<BYTE> getData = {0x80, 0xCA, 0x00, 0x00, 0x00};
    keyCard.answers[getData] = {0x01, 0x90, 0x00};
    qvsim::plugInSmartCardReader({"NFC", SCARD_READER_TYPE_NFC, std::nullopt});
    qvsim::insertSmartCard("NFC", keyCard);
    DWORD protocol = 0;
    const SCARDHANDLE handle = connect("NFC", protocol);
    // A failed exchange, unlike a card with no key named, which would answer this SELECT with 6A
    // 82.
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, kSelectFido).status, SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(transmit(handle, SCARD_PCI_T1, getData).answer, (std::vector<BYTE>{0x01, 0x90, 0x00}));
    EXPECT_EQ(SCardDisconnect(handle, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    qvsim::removeSmartCard("NFC");
    qvsim::unplugSmartCardReader("NFC");
}

// ---- The back ends ---------------------------------------------------------------------------
// pcsc-lite itself is met only inside the private namespaces of the pcscd integration test
// (tests/devices/pcscd): here no pcscd of the machine may be reached, so its client library is
// one that cannot be loaded.

TEST_F(WinScardTest, ContextsKeepTheBackEndTheyWereEstablishedWith)
{
    EXPECT_EQ(qvsim::smartCardBackEnd(), qvsim::SmartCardBackEnd::Simulated);
    qvsim::plugInSmartCardReader({"Reader A", SCARD_READER_TYPE_USB, card()});
    // Established before the switch, so that the test holds a context of the simulated service
    // while the other back end is selected.
    const SCARDCONTEXT simulated = establish();

    // The library name is set before the back end is chosen, so no call in between could load the
    // usual library and reach a daemon of the machine.
    qvsim::setPcscLiteLibrary("libqv-no-such-pcsclite.so.1");
    qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::PcscLite);
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_E_NO_SERVICE);
    EXPECT_EQ(context, 0u);
    // The failed establish left nothing open; the one scope listed is that of the context made
    // before the switch.
    EXPECT_EQ(qvsim::openSmartCardContextScopes(), std::vector<std::uint32_t>{SCARD_SCOPE_SYSTEM});
    // Injected statuses come first in either back end.
    qvsim::injectFailure("SCardEstablishContext", static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED));
    // A status other than SCARD_E_NO_SERVICE, so the injected answer can be told from the failure
    // to load the library.
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_E_SERVICE_STOPPED);

    // The context of before still talks to the simulated service.
    SCARD_READERSTATEW state = stateOf(u"Reader A", SCARD_STATE_UNAWARE);
    EXPECT_EQ(SCardGetStatusChangeW(simulated, 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState & SCARD_STATE_PRESENT, SCARD_STATE_PRESENT);
    // Released before the reset, while its handle is certain to be known.
    EXPECT_EQ(SCardReleaseContext(simulated), SCARD_S_SUCCESS);

    // A reset brings the simulated service and the usual library back.
    qvsim::reset();
    // After the reset, establish() succeeding is the real proof: with the other back end and the
    // unloadable library still set it would get SCARD_E_NO_SERVICE.
    EXPECT_EQ(qvsim::smartCardBackEnd(), qvsim::SmartCardBackEnd::Simulated);
    EXPECT_EQ(SCardReleaseContext(establish()), SCARD_S_SUCCESS);
}

// ---- The card key storage -------------------------------------------------------------------

class CardKeyStorageTest : public WinScardTest {
protected:
    void SetUp() override
    {
        WinScardTest::SetUp();
        // kAtr links the cards made by card() to "Corp Card Provider". The final false on "Locked
        // Card" is what makes its provider impossible to open as key storage, although the type
        // itself is registered.
        qvsim::setSmartCardTypes({{"Corp Card", kAtr, "Corp Card Provider"},
                                  {"Locked Card", {0x3B, 0x01, 0x4C}, "Locked Provider", false}});
    }

    // The caller owns the provider handle and has to free it with NCryptFreeObject.
    NCRYPT_PROV_HANDLE open(const char16_t* provider = u"Corp Card Provider")
    {
        NCRYPT_PROV_HANDLE handle = 0;
        EXPECT_EQ(NCryptOpenStorageProvider(&handle, provider, 0), 0);
        return handle;
    }

    // The name is taken by value because the property call wants a pointer to writable bytes. The
    // size is in bytes and includes the closing null: "Reader A" gives (8 + 1) * 2 = 18.
    SECURITY_STATUS setReader(NCRYPT_PROV_HANDLE provider, std::u16string reader)
    {
        return NCryptSetProperty(provider, NCRYPT_READER_PROPERTY, reinterpret_cast<BYTE*>(reader.data()),
                                 static_cast<DWORD>((reader.size() + 1) * sizeof(WCHAR)), 0);
    }

    // The value of this property is a store handle, written straight into `store`; the caller has
    // to close it. The silent flag is the default because the request is refused without it.
    SECURITY_STATUS getStore(NCRYPT_PROV_HANDLE provider, HCERTSTORE& store, DWORD flags = NCRYPT_SILENT_FLAG)
    {
        DWORD received = 0;
        return NCryptGetProperty(provider, NCRYPT_USER_CERTSTORE_PROPERTY,
                                 reinterpret_cast<BYTE*>(&store), sizeof store, &received, flags);
    }
};

// Follows a card's certificates from the reader to the store. One has a user principal name and a
// key container, the other has neither, and the second must report that lack without failing
// altogether.
TEST_F(CardKeyStorageTest, StoreHoldsTheCardsCertificatesWithUpnAndKeyContainer)
{
    const auto alice = qvtestcerts::makeUserCertificateDer("Alice", "Alice@Corp.EXAMPLE");
    const auto anonymous = qvtestcerts::makeUserCertificateDer("Nobody", "");
    qvsim::plugInSmartCardReader(
        {"Reader A", SCARD_READER_TYPE_USB, card({{alice, "ctr-1"}, {anonymous, std::nullopt}})});

    const NCRYPT_PROV_HANDLE provider = open();
    ASSERT_EQ(setReader(provider, u"Reader A"), 0);
    // The name as 16-bit characters, low byte first, with its two null bytes at the end.
    const std::vector<std::uint8_t> readerBytes = {'R', 0, 'e', 0, 'a', 0, 'd', 0, 'e', 0, 'r', 0,
                                                   ' ', 0, 'A', 0, 0,   0};
    HCERTSTORE store = nullptr;
    EXPECT_EQ(getStore(provider, store, 0), NTE_SILENT_CONTEXT);
    ASSERT_EQ(getStore(provider, store), 0);
    // The call refused for its missing flag is recorded as well, and reading a property records no
    // value.
    EXPECT_EQ(qvsim::keyStoragePropertyCalls(),
              (std::vector<qvsim::KeyStoragePropertyCall>{
                  {"NCryptSetProperty", "SmartCardReader", readerBytes, 0},
                  {"NCryptGetProperty", "SmartCardUserCertStore", {}, 0},
                  {"NCryptGetProperty", "SmartCardUserCertStore", {}, NCRYPT_SILENT_FLAG}}));

    // Passing a certificate back to the enumeration frees it, so everything about `first` must be
    // checked before `second` is fetched. The last call, which returns null, frees `second`;
    // nothing is left to free by hand.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(first, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> info(size);
    // Second of two calls: the first only asked for the size. The structure's strings lie in the
    // same block, so `info` has to live as long as `keyInfo` is used.
    ASSERT_TRUE(CertGetCertificateContextProperty(first, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
    const auto* keyInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
    EXPECT_EQ(std::u16string(keyInfo->pwszContainerName), u"ctr-1");
    EXPECT_EQ(std::u16string(keyInfo->pwszProvName), u"Corp Card Provider");
    char upn[64];
    // Counts the closing null: 18 characters + 1 = 19. The size query and the real call must
    // agree, and the name keeps its mixed case.
    EXPECT_EQ(CertGetNameStringA(first, CERT_NAME_UPN_TYPE, 0, nullptr, nullptr, 0), 19u);
    EXPECT_EQ(CertGetNameStringA(first, CERT_NAME_UPN_TYPE, 0, nullptr, upn, sizeof upn), 19u);
    EXPECT_STREQ(upn, "Alice@Corp.EXAMPLE");

    PCCERT_CONTEXT second = CertEnumCertificatesInStore(store, first);
    ASSERT_NE(second, nullptr);
    // Cleared first, since it still holds the size of the first certificate's property and the
    // check below wants to see 0.
    size = 0;
    EXPECT_FALSE(CertGetCertificateContextProperty(second, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    EXPECT_EQ(size, 0u);
    // A missing name gives 1, the empty string's null, and not 0; callers must compare with 1 to
    // detect it.
    EXPECT_EQ(CertGetNameStringA(second, CERT_NAME_UPN_TYPE, 0, nullptr, upn, sizeof upn), 1u);
    EXPECT_STREQ(upn, "");
    EXPECT_EQ(CertEnumCertificatesInStore(store, second), nullptr);

    // The enumeration does not close the store; it stays open until CertCloseStore.
    EXPECT_EQ(qvsim::liveCryptObjects().stores, 1u);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(NCryptFreeObject(provider), 0);
}

TEST_F(CardKeyStorageTest, RefusesUnknownProvidersReadersAndEmptyReaders)
{
    NCRYPT_PROV_HANDLE handle = 0;
    // An unregistered provider and one whose card type doesn't allow key storage get the same
    // status, so a caller can't tell them apart.
    EXPECT_EQ(NCryptOpenStorageProvider(&handle, u"Other Provider", 0), NTE_PROV_DLL_NOT_FOUND);
    EXPECT_EQ(NCryptOpenStorageProvider(&handle, u"Locked Provider", 0), NTE_PROV_DLL_NOT_FOUND);

    qvsim::plugInSmartCardReader({"Reader B", SCARD_READER_TYPE_USB, std::nullopt});
    const NCRYPT_PROV_HANDLE provider = open();
    HCERTSTORE store = nullptr;
    // No reader has been named on this provider yet, so there is no card to look in.
    EXPECT_EQ(getStore(provider, store), NTE_BAD_KEYSET);
    // Naming an empty reader is accepted; the missing card is reported only when the store is
    // asked for.
    ASSERT_EQ(setReader(provider, u"Reader B"), 0);
    EXPECT_EQ(getStore(provider, store), SCARD_E_NO_SMARTCARD);
    qvsim::injectFailure("NCryptSetProperty", static_cast<std::uint32_t>(NTE_FAIL));
    EXPECT_EQ(setReader(provider, u"Reader B"), NTE_FAIL);
    EXPECT_EQ(NCryptFreeObject(provider), 0);
    // The first free removed the handle, so a repeated one is refused.
    EXPECT_EQ(NCryptFreeObject(provider), NTE_INVALID_HANDLE);
}

}  // namespace
