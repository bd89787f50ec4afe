// The WinSCard stand-in's pcsc-lite back end over a fake client library with pcsc-lite's names and
// widths (fake_pcsclite.h): names, multi-strings and reader states converted, statuses, card
// states and protocols turned into the Windows values, contexts and card handles counted, and what
// stays the simulated machine's (device types, card database, key storage). The real daemon is
// met in the pcscd integration test (tests/devices/pcscd).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ncrypt.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/wincrypt.h"
#include "platform/winscard.h"
#include "tests/platform/fake_pcsclite.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

// pcsc-lite's own values where they differ from Windows'.
constexpr std::uint64_t kPcscPresent = 0x04;
// pcsc-lite's card states are bits that add up: a card with its protocol set reads 0x04 | 0x10 |
// 0x20 | 0x40 = 0x74. Windows has one number per state instead, here SCARD_SPECIFIC.
constexpr std::uint64_t kPcscPowered = 0x10;
constexpr std::uint64_t kPcscNegotiable = 0x20;
constexpr std::uint64_t kPcscSpecific = 0x40;
// The same number as kPcscPresent, but a protocol and not a state. It has to become 0x10000, since
// Windows keeps the raw protocol in a bit of its own.
constexpr std::uint64_t kPcscRaw = 0x04;
constexpr DWORD kWindowsRaw = 0x10000;

// pcsc-lite's 64-bit LONG of a status.
std::int64_t pcscStatus(LONG status) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(status)); }

// Used both for the card in a fake reader and for the card types registered with the simulated
// machine. A card is matched to its type by these bytes, so the two sides have to stay equal.
const std::vector<std::uint8_t> kAtr = {0x3B, 0x81, 0x80, 0x01, 0x51, 0x56};

// Sends the WinSCard functions to a fake pcsc-lite for the length of one test. Readers and cards
// come from `fake_`, while qvsim still holds the simulated machine, its records and its counts of
// live objects.
class PcscLiteBackEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        fake_ = std::make_unique<qvtest::FakePcscLite>();
        qvsim::setPcscLiteLibrary(qvtest::FakePcscLite::path());
        qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::PcscLite);
    }
    // Handles are counted on both sides: qvsim's count shows what the caller left open, the fake's
    // what the back end left open in pcsc-lite. Both are read before reset(), while they still
    // show what the test left behind.
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        const qvtest::FakePcscCalls calls = fake_->calls();
        EXPECT_EQ(calls.openContexts, 0u);
        EXPECT_EQ(calls.openCards, 0u);
        qvsim::reset();
    }

    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value. After a failure the test goes on with whatever context was written, 0 at first.
    SCARDCONTEXT establish()
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    // Keeps the pointer to the name and no copy, so the string must outlive the returned state;
    // the tests pass literals. The zeroed structure leaves the event state and ATR empty until a
    // call fills them.
    static SCARD_READERSTATEW watch(const char16_t* reader, DWORD current)
    {
        SCARD_READERSTATEW state{};
        state.szReader = reader;
        state.dwCurrentState = current;
        return state;
    }

    // Held by pointer so that a test can replace the fake halfway, as the card state cases do.
    std::unique_ptr<qvtest::FakePcscLite> fake_;
};

TEST_F(PcscLiteBackEndTest, ReaderNamesBecomeAUtf16MultiString)
{
    // The é is two bytes in UTF-8 and has to come out as the single unit U+00E9. The space after
    // \xA9 also ends the hex escape, which would otherwise swallow the digits.
    fake_->addReader("Lecteur carte \xC3\xA9 00", SCARD_STATE_EMPTY, {});
    fake_->addReader("Reader B", SCARD_STATE_EMPTY, {});
    const SCARDCONTEXT context = establish();
    EXPECT_EQ(qvsim::openSmartCardContextScopes(), std::vector<std::uint32_t>{SCARD_SCOPE_SYSTEM});

    // The length is given because a plain literal would end at the first null. It is 18 units and
    // a null, 8 units and a null, then the closing null: 19 + 9 + 1 = 29.
    const std::u16string expected(u"Lecteur carte \u00E9 00\0Reader B\0\0", 29);
    DWORD length = 0;
    // Without a buffer the call answers with the length needed, counted in characters and
    // including the nulls.
    ASSERT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, expected.size());
    LPWSTR names = nullptr;
    length = SCARD_AUTOALLOCATE;
    // With SCARD_AUTOALLOCATE the buffer argument is really the address of a pointer, hence the
    // cast. The call overwrites `length` with the true length, and the memory goes back through
    // SCardFreeMemory while the context is still open.
    ASSERT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&names), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(names, length), expected);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(PcscLiteBackEndTest, ReaderStatesKeepTheirBitsCountersAndAtrAndPassThePnpReaderOn)
{
    // 33 bytes is the longest ATR there is, and rgbAtr has a little more room than that. Rising
    // values from 0xA0 to 0xC0 make a shifted or cut copy show, and rgbAtr[33] must stay 0.
    std::vector<std::uint8_t> longestAtr(33);
    for (std::size_t i = 0; i < longestAtr.size(); ++i) longestAtr[i] = static_cast<std::uint8_t>(0xA0 + i);
    // The high word of a reader state is its event counter. The reader stands at 3 while the
    // caller below still knows 2 and an empty reader, so the first call finds a difference.
    fake_->addReader("Reader A", 0x00030000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, longestAtr);
    fake_->setPnpState(0x00020000);
    const SCARDCONTEXT context = establish();

    std::vector<SCARD_READERSTATEW> states = {watch(u"Reader A", 0x00020000 | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED),
                                              watch(SCARD_PNP_NOTIFICATION, SCARD_STATE_UNAWARE)};
    ASSERT_EQ(SCardGetStatusChangeW(context, 1000, states.data(), 2), SCARD_S_SUCCESS);
    const qvtest::FakePcscCalls calls = fake_->calls();
    // The PnP name is no real reader, yet it must reach pcsc-lite like one, with its own state, or
    // arriving readers would go unnoticed.
    EXPECT_EQ(calls.watchedReaders, (std::vector<std::string>{"Reader A", "\\\\?PnP?\\Notification"}));
    EXPECT_EQ(calls.watchedCurrentStates,
              (std::vector<std::uint64_t>{0x00020000 | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, 0}));
    // SCARD_STATE_CHANGED is added because the state differs from the caller's; the counter, the
    // card bits and the in-use bit come through as the fake set them.
    EXPECT_EQ(states[0].dwEventState, 0x00030000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[0].cbAtr, 33u);
    EXPECT_EQ(std::vector<std::uint8_t>(states[0].rgbAtr, states[0].rgbAtr + 33), longestAtr);
    EXPECT_EQ(states[0].rgbAtr[33], 0);
    EXPECT_EQ(states[1].dwEventState, 0x00020000 | SCARD_STATE_CHANGED);
    EXPECT_EQ(states[1].cbAtr, 0u);

    // The event states passed back: nothing differs any more.
    for (SCARD_READERSTATEW& state : states) state.dwCurrentState = state.dwEventState;
    // Now the current states carry the same counters and bits as the readers, so there is nothing
    // to report and the wait runs out. Afterwards no wait may still be counted as under way.
    EXPECT_EQ(SCardGetStatusChangeW(context, 1000, states.data(), 2), SCARD_E_TIMEOUT);
    EXPECT_EQ(qvsim::smartCardWaitsUnderWay(), 0u);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(PcscLiteBackEndTest, PcscLitesStatusesArriveAsTheWindowsStatuses)
{
    // The card is present and speaks T=1, so each step of the sequence below can succeed until the
    // one that was told to fail.
    fake_->addReader("Reader A", SCARD_STATE_PRESENT, kAtr, kPcscPresent, 2);
    const struct {
        const char* function;
        LONG status;
    } cases[] = {
        {"SCardEstablishContext", SCARD_E_NO_SERVICE},    {"SCardListReaders", SCARD_E_SERVICE_STOPPED},
        {"SCardGetStatusChange", SCARD_E_SYSTEM_CANCELLED}, {"SCardConnect", SCARD_W_UNRESPONSIVE_CARD},
        {"SCardStatus", SCARD_W_REMOVED_CARD},             {"SCardDisconnect", SCARD_E_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // The status is passed as an unsigned 32-bit value widened to 64 bits, so it arrives
        // positive and not sign-extended. The cases share one fake, so a failure must not outlast
        // its case: the second one needs SCardEstablishContext to work again.
        fake_->fail(c.function, pcscStatus(c.status));
        SCARDCONTEXT context = 0;
        LONG answer = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
        if (answer == SCARD_S_SUCCESS) {
            DWORD length = 0;
            SCARD_READERSTATEW state = watch(u"Reader A", SCARD_STATE_UNAWARE);
            SCARDHANDLE card = 0;
            DWORD protocol = 0;
            // Each step runs only if the one before succeeded, so `answer` ends as the first
            // failure. For "SCardStatus" the first four calls succeed and SCARD_W_REMOVED_CARD
            // comes from the fifth.
            answer = SCardListReadersW(context, nullptr, nullptr, &length);
            if (answer == SCARD_S_SUCCESS) answer = SCardGetStatusChangeW(context, 0, &state, 1);
            if (answer == SCARD_S_SUCCESS)
                answer = SCardConnectW(context, u"Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol);
            if (answer == SCARD_S_SUCCESS) {
                DWORD state = 0;
                answer = SCardStatusW(card, nullptr, nullptr, &state, &protocol, nullptr, nullptr);
                // A refused disconnect still forgets the handle: pcsc-lite lets it go with the context.
                const LONG disconnected = SCardDisconnect(card, SCARD_LEAVE_CARD);
                // The card is disconnected even after a failed status call, and that earlier
                // failure is kept. Only when everything before went well does the disconnect's own
                // status count, which the last case relies on.
                if (answer == SCARD_S_SUCCESS) answer = disconnected;
            }
            EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
        }
        EXPECT_EQ(answer, c.status);
    }
}

TEST_F(PcscLiteBackEndTest, ConnectionsReportWindowsCardStatesAndProtocols)
{
    // The lower bits stay set as a card advances, so the highest one decides: 0x74 becomes
    // SCARD_SPECIFIC, 0x34 becomes 5, 0x14 becomes 4 and 0x04 becomes SCARD_PRESENT. Of the
    // protocols, T=0 and T=1 keep their numbers 1 and 2, while raw goes from 4 to 0x10000.
    const struct {
        std::uint64_t pcscState;
        std::uint64_t pcscProtocol;
        DWORD state;
        DWORD protocol;
    } cases[] = {
        {kPcscPresent | kPcscPowered | kPcscNegotiable | kPcscSpecific, 2, SCARD_SPECIFIC, SCARD_PROTOCOL_T1},
        {kPcscPresent | kPcscPowered | kPcscNegotiable, 1, 5, SCARD_PROTOCOL_T0},
        {kPcscPresent | kPcscPowered, kPcscRaw, 4, kWindowsRaw},
        {kPcscPresent, 0, SCARD_PRESENT, SCARD_PROTOCOL_UNDEFINED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Gives each case a fresh "Reader A". The new fake is built before the old one is
        // destroyed, so two exist for a moment and its constructor and destructor have to bear
        // that.
        fake_ = std::make_unique<qvtest::FakePcscLite>();
        fake_->addReader("Reader A", SCARD_STATE_PRESENT, kAtr, c.pcscState, c.pcscProtocol);
        const SCARDCONTEXT context = establish();
        SCARDHANDLE card = 0;
        DWORD active = 0;
        ASSERT_EQ(SCardConnectW(context, u"Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                &active),
                  SCARD_S_SUCCESS);
        // T=0 and T=1 have the same bits on both sides, so 1 | 2 = 3 arrives unchanged.
        EXPECT_EQ(fake_->calls().connectProtocols, 3u);
        EXPECT_EQ(active, c.protocol);
        EXPECT_EQ(qvsim::liveSmartCardObjects().cardHandles, 1u);

        LPWSTR names = nullptr;
        DWORD namesLength = SCARD_AUTOALLOCATE;
        LPBYTE atr = nullptr;
        DWORD atrLength = SCARD_AUTOALLOCATE;
        DWORD state = 0;
        DWORD protocol = 0;
        // Name and ATR are both allocated by the call, as two separate blocks that are each freed
        // below. The name comes as a multi-string: 8 characters and two nulls, 10 in all.
        ASSERT_EQ(SCardStatusW(card, reinterpret_cast<LPWSTR>(&names), &namesLength, &state, &protocol,
                               reinterpret_cast<LPBYTE>(&atr), &atrLength),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(std::u16string(names, namesLength), std::u16string(u"Reader A\0\0", 10));
        EXPECT_EQ(std::vector<std::uint8_t>(atr, atr + atrLength), kAtr);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(protocol, c.protocol);
        EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardFreeMemory(context, atr), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        // The first disconnect forgot the handle, so using it again is refused and must not lower
        // the count of live handles a second time.
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    }
}

TEST_F(PcscLiteBackEndTest, DeviceTypesAndTheCardDatabaseAreTheMachines)
{
    // This reader is known to the machine and to the fake, "Reader A" to the fake alone and
    // "Reader Z" to neither. So the first answers with the machine's type, the second with USB as
    // the default, and the third is unknown.
    qvsim::plugInSmartCardReader({"TPM VSC", SCARD_READER_TYPE_TPM, std::nullopt});
    qvsim::setSmartCardTypes({{"Test Card", kAtr, "Test Card Provider"}});
    fake_->addReader("TPM VSC", SCARD_STATE_EMPTY, {});
    fake_->addReader("Reader A", SCARD_STATE_PRESENT, kAtr);
    const SCARDCONTEXT context = establish();

    DWORD type = 0;
    EXPECT_EQ(SCardGetDeviceTypeIdW(context, u"TPM VSC", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_TPM);
    EXPECT_EQ(SCardGetDeviceTypeIdW(context, u"Reader A", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_USB);
    EXPECT_EQ(SCardGetDeviceTypeIdW(context, u"Reader Z", &type), SCARD_E_UNKNOWN_READER);

    LPWSTR cards = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListCardsW(context, kAtr.data(), nullptr, 0, reinterpret_cast<LPWSTR>(&cards), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(cards, length), std::u16string(u"Test Card\0\0", 11));
    EXPECT_EQ(SCardFreeMemory(context, cards), SCARD_S_SUCCESS);
    WCHAR provider[32];
    length = 32;
    ASSERT_EQ(SCardGetCardTypeProviderNameW(context, u"Test Card", SCARD_PROVIDER_CSP, provider, &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(provider), u"Test Card Provider");
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    // pcsc-lite judges the context.
    length = 32;
    // The card type is still registered, so the refusal can come only from the released context.
    // `length` was set again because the earlier call wrote its result there.
    EXPECT_EQ(SCardGetCardTypeProviderNameW(context, u"Test Card", SCARD_PROVIDER_CSP, provider, &length),
              SCARD_E_INVALID_HANDLE);
}

TEST_F(PcscLiteBackEndTest, NarrowFunctionsSpeakUtf8AndAnEmptyReadersConnectAnswersRemovedCard)
{
    qvsim::plugInSmartCardReader({"Tap \xC3\xA9", SCARD_READER_TYPE_NFC, std::nullopt});
    fake_->addReader("Tap \xC3\xA9", SCARD_STATE_EMPTY, {});
    fake_->addReader("Reader B", SCARD_STATE_PRESENT, kAtr, kPcscPresent, 2);
    const SCARDCONTEXT context = establish();

    // Counted in bytes, where é takes two: 6 and a null, 8 and a null, then the closing null, 17
    // in all. In UTF-16 units it would be 16.
    const std::string expected("Tap \xC3\xA9\0Reader B\0\0", 17);
    LPSTR names = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersA(context, nullptr, reinterpret_cast<LPSTR>(&names), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(names, length), expected);
    EXPECT_EQ(SCardFreeMemory(context, names), SCARD_S_SUCCESS);

    DWORD type = 0;
    ASSERT_EQ(SCardGetDeviceTypeIdA(context, "Tap \xC3\xA9", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_NFC);
    ASSERT_EQ(SCardGetDeviceTypeIdA(context, "Reader B", &type), SCARD_S_SUCCESS);
    EXPECT_EQ(type, SCARD_READER_TYPE_USB);

    // pcscd's SCARD_E_NO_SMARTCARD for an empty reader reaches the caller as Windows answers.
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectA(context, "Tap \xC3\xA9", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol),
              SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardConnectW(context, u"Tap \u00E9", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_W_REMOVED_CARD);
    ASSERT_EQ(SCardConnectA(context, "Reader B", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, SCARD_PROTOCOL_T1);
    // Refused connections are recorded too, oldest first: two on the empty reader, then the one
    // that succeeded. Only that last one gave a handle to disconnect.
    EXPECT_EQ(qvsim::smartCardConnections().size(), 3u);
    EXPECT_EQ(qvsim::smartCardConnections()[0].status, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(PcscLiteBackEndTest, TransmitGoesThroughWithPcscLitesProtocolInformation)
{
    const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                              0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
    // Eight characters and two closing bytes, 10 in all; the call with room for 9 further down
    // falls one short on purpose.
    const std::vector<std::uint8_t> version = {'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
    fake_->addReader("Reader A", SCARD_STATE_PRESENT, kAtr, kPcscPresent, 2);
    fake_->setAnswer("Reader A", select, version);
    const SCARDCONTEXT context = establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, "Reader A", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol),
              SCARD_S_SUCCESS);
    ASSERT_EQ(protocol, SCARD_PROTOCOL_T1);

    std::vector<BYTE> answer(2048);
    DWORD length = static_cast<DWORD>(answer.size());
    SCARD_IO_REQUEST received{};
    ASSERT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), static_cast<DWORD>(select.size()), &received,
                            answer.data(), &length),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(answer.begin(), answer.begin() + length), version);
    EXPECT_EQ(received.dwProtocol, SCARD_PROTOCOL_T1);
    // pcsc-lite got its own protocol information (two 64-bit members), the command and the room.
    qvtest::FakePcscTransmission seen = fake_->lastTransmission();
    EXPECT_EQ(seen.sendProtocol, 2u);
    // Two members of 8 bytes each. The Windows structure has two 32-bit members, so passing it on
    // as it is would give pcsc-lite a wrong protocol and length.
    EXPECT_EQ(seen.sendPciLength, 16u);
    EXPECT_EQ(seen.command, select);
    EXPECT_EQ(seen.receiveLength, 2048u);
    EXPECT_EQ(qvsim::smartCardTransmissions(),
              (std::vector<qvsim::SmartCardTransmission>{
                  {"Reader A", SCARD_PROTOCOL_T1, select, SCARD_S_SUCCESS, version}}));

    // Refused before pcsc-lite: the T=0 information on a T=1 connection, an injected status.
    length = static_cast<DWORD>(answer.size());
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T0, select.data(), 13, nullptr, answer.data(), &length),
              SCARD_E_INVALID_VALUE);
    // Injected into the simulated machine and not into the fake, so the call ends before the
    // library is reached. The fake's count of 1 below proves that for both refusals.
    qvsim::injectFailure("SCardTransmit", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE));
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), 13, nullptr, answer.data(), &length),
              SCARD_E_NO_SERVICE);
    EXPECT_EQ(fake_->lastTransmission().count, 1u);

    // pcsc-lite's answers: the size needed, its own failures, the card taken out.
    length = 9;
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), 13, nullptr, answer.data(), &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 10u);
    fake_->fail("SCardTransmit", pcscStatus(SCARD_W_UNRESPONSIVE_CARD));
    // The refused call left the needed size, 10, in `length`, so the full room is given again.
    length = static_cast<DWORD>(answer.size());
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), 13, nullptr, answer.data(), &length),
              SCARD_W_UNRESPONSIVE_CARD);
    fake_->removeCard("Reader A");
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, select.data(), 13, nullptr, answer.data(), &length),
              SCARD_W_REMOVED_CARD);
    // The handle outlives the card: it still has to be closed, and can be, after the card was
    // taken out.
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

class PcscLiteKeyStorageTest : public PcscLiteBackEndTest {
protected:
    // The certificates of the card in `reader`, as (UPN, container) pairs; or the status of the
    // failing NCrypt call.
    std::vector<std::pair<std::string, std::string>> certificatesIn(const std::u16string& reader,
                                                                    SECURITY_STATUS* failure = nullptr)
    {
        std::vector<std::pair<std::string, std::string>> found;
        NCRYPT_PROV_HANDLE provider = 0;
        EXPECT_EQ(NCryptOpenStorageProvider(&provider, u"Test Card Provider", 0), 0);
        std::u16string name = reader;
        // The size is in bytes and includes the null: "Reader A" takes (8 + 1) * 2 = 18. The name
        // is a local copy because the function wants a pointer to non-const data.
        EXPECT_EQ(NCryptSetProperty(provider, NCRYPT_READER_PROPERTY, reinterpret_cast<BYTE*>(name.data()),
                                    static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)), 0),
                  0);
        HCERTSTORE store = nullptr;
        DWORD received = 0;
        // On success the caller owns the store and closes it below; the silent flag keeps the
        // provider from showing any dialog.
        const SECURITY_STATUS status = NCryptGetProperty(provider, NCRYPT_USER_CERTSTORE_PROPERTY,
                                                         reinterpret_cast<BYTE*>(&store), sizeof store, &received,
                                                         NCRYPT_SILENT_FLAG);
        if (failure != nullptr) *failure = status;
        if (status == 0) {
            // Each call frees the certificate passed in, so running until null leaves nothing to
            // free. Leaving the loop early would mean freeing the current certificate by hand.
            for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
                 certificate = CertEnumCertificatesInStore(store, certificate)) {
                char upn[64];
                CertGetNameStringA(certificate, CERT_NAME_UPN_TYPE, 0, nullptr, upn, sizeof upn);
                DWORD size = 0;
                CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
                std::vector<BYTE> info(size);
                std::string container;
                // A certificate without key information gives size 0 and is listed with an empty
                // container name.
                if (size != 0 &&
                    CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size)) {
                    // The structure's strings point into the same buffer, so `info` must live
                    // until the name has been read. Narrowing unit by unit suits plain ASCII names
                    // such as "ctr-1".
                    const auto* key = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data());
                    for (const char16_t* c = key->pwszContainerName; *c != 0; ++c) container += static_cast<char>(*c);
                }
                found.emplace_back(upn, container);
            }
            EXPECT_TRUE(CertCloseStore(store, 0));
        }
        EXPECT_EQ(NCryptFreeObject(provider), 0);
        return found;
    }
};

TEST_F(PcscLiteKeyStorageTest, HandsOutTheCertificatesOfTheCardTypeOfTheCardInPcscdsReader)
{
    qvsim::SmartCardType type{"Test Card", kAtr, "Test Card Provider"};
    type.certificates = {{qvtestcerts::makeUserCertificateDer("Alice", "alice@corp.example"), "ctr-1"},
                         {qvtestcerts::makeUserCertificateDer("Bob", "bob@corp.example"), "ctr-2"}};
    qvsim::setSmartCardTypes({type});
    fake_->addReader("Reader A", SCARD_STATE_PRESENT, kAtr);
    fake_->addReader("Reader B", SCARD_STATE_EMPTY, {});
    // A card is present here, but its ATR belongs to no registered type, which sets it apart from
    // the empty "Reader B" and the missing "Reader Z".
    fake_->addReader("Reader C", SCARD_STATE_PRESENT, {0x3B, 0x02, 0x4F, 0x4C});

    EXPECT_EQ(certificatesIn(u"Reader A"),
              (std::vector<std::pair<std::string, std::string>>{{"alice@corp.example", "ctr-1"},
                                                                {"bob@corp.example", "ctr-2"}}));
    const struct {
        const char16_t* reader;
        SECURITY_STATUS status;
    } refusals[] = {{u"Reader B", SCARD_E_NO_SMARTCARD},
                    {u"Reader Z", SCARD_E_UNKNOWN_READER},
                    {u"Reader C", SCARD_E_UNKNOWN_CARD}};
    for (const auto& refusal : refusals) {
        SECURITY_STATUS status = 0;
        EXPECT_TRUE(certificatesIn(refusal.reader, &status).empty());
        EXPECT_EQ(status, refusal.status);
    }
}

}  // namespace
