// The one-shot smart-card operations on the simulated smart-card service: reader listing and
// types, the card in a reader, the user certificates of a card and the available cards by user.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/smartcard/syncro_readers_list.h"
#include "tests/devices/smartcard_machine.h"
#include "tests/support/raised.h"

namespace {

using nc::smartcard::CertificateInfo;
using nc::smartcard::ReaderType;
using nc::smartcard::SmartCardException;
using nc::smartcard::SmartCardInfo;
using nc::smartcard::SmartCardsByUser;
using qvtest::hasLevel;
using qvtest::hasLine;
using qvtest::scardText;

class SmartCardEnumerationTest : public qvtest::SmartCardMachineTest {
protected:
    // Gives one physical reader and two virtual ones, with a physical reader first, so that both
    // the type filter and the order of a listing show in the result.
    void plugInVirtualAndPhysicalReaders()
    {
        plugIn("Reader A", SCARD_READER_TYPE_USB);
        plugIn("TPM VSC", SCARD_READER_TYPE_TPM);
        plugIn("Hello VSC", SCARD_READER_TYPE_NGC);
    }
};

// E1.
TEST_F(SmartCardEnumerationTest, ListsReadersOfTheTypeAskedInTheServicesOrder)
{
    plugInVirtualAndPhysicalReaders();
    using Names = std::vector<std::u16string>;
    // The argument selects the type: 0 lists all readers, 2 the physical ones and 1 the virtual
    // ones. The two virtual readers keep their order when the first reader is filtered out.
    EXPECT_EQ(manager.get_connected_readers(0), (Names{u"Reader A", u"TPM VSC", u"Hello VSC"}));
    EXPECT_EQ(manager.get_connected_readers(2), (Names{u"Reader A"}));
    EXPECT_EQ(manager.get_connected_readers(1), (Names{u"TPM VSC", u"Hello VSC"}));
}

TEST_F(SmartCardEnumerationTest, NoReaderOrAnUnavailableOneGivesAnEmptyListWithoutWarning)
{
    // The list starts with an entry, so an empty result shows that the call really returned an
    // empty list.
    std::vector<std::u16string> readers = {u"x"};
    auto lines = log([&] { readers = manager.get_connected_readers(0); });
    EXPECT_TRUE(readers.empty());
    EXPECT_TRUE(hasLine(lines, "XTRCE", "No smart card readers available"));
    EXPECT_FALSE(hasLevel(lines, "WARN"));

    plugInVirtualAndPhysicalReaders();
    // Three readers are plugged in now, so the empty list comes from the injected error. This
    // error counts as having no readers, hence the trace line and no warning.
    qvsim::injectFailure("SCardListReadersW", static_cast<std::uint32_t>(SCARD_E_READER_UNAVAILABLE));
    lines = log([&] { readers = manager.get_connected_readers(0); });
    EXPECT_TRUE(readers.empty());
    EXPECT_TRUE(hasLine(lines, "XTRCE", "No smart card readers available"));
    EXPECT_FALSE(hasLevel(lines, "WARN"));
}

TEST_F(SmartCardEnumerationTest, AFailingListingOrTypeQueryEndsTheListWithAWarning)
{
    plugInVirtualAndPhysicalReaders();
    // Unlike the unavailable reader, a stopped service is a real failure: the list is empty again,
    // but the error is caught and logged as a warning rather than raised to the caller.
    qvsim::injectFailure("SCardListReadersW", static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED));
    std::vector<std::u16string> readers = {u"x"};
    auto lines = log([&] { readers = manager.get_connected_readers(0); });
    EXPECT_TRUE(readers.empty());
    EXPECT_TRUE(hasLine(lines, "WARN",
                        "Exception catched:SCardListReaders: error:  -2146435042 (0x8010001e) - "
                        "'The Smart Card Resource Manager has shut down.'"));

    // The second type query fails: the first reader stays.
    qvsim::injectFailure("SCardGetDeviceTypeIdW", static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE), 1, 1);
    lines = log([&] { readers = manager.get_connected_readers(2); });
    EXPECT_EQ(readers, (std::vector<std::u16string>{u"Reader A"}));
    EXPECT_TRUE(hasLine(lines, "WARN",
                        "Exception catched:SCardGetDeviceTypeIdW: " + scardText(SCARD_E_INVALID_HANDLE)));
}

TEST_F(SmartCardEnumerationTest, ReaderTypeIsVirtualOnlyForTpmAndNgcReaders)
{
    // The device type is compared as a whole value and not as a bit mask: 0x80 and 0x400 are each
    // virtual, while 0x480, which has both bits set, is physical. Zero is physical too, so
    // physical is the result for whatever isn't one of the two virtual values.
    const struct {
        std::uint32_t deviceType;
        ReaderType expected;
    } cases[] = {{0x80, ReaderType::Virtual}, {0x400, ReaderType::Virtual}, {0x20, ReaderType::Physical}, {0x04, ReaderType::Physical},
                 {0x01, ReaderType::Physical}, {0x00, ReaderType::Physical}, {0x480, ReaderType::Physical}};
    for (const auto& c : cases) {
        // The number in the name is decimal, so 0x480 becomes \"Reader 1152\". The types in the
        // table differ, so each case gets a reader of its own.
        const std::string name = "Reader " + std::to_string(c.deviceType);
        plugIn(name, c.deviceType);
        EXPECT_EQ(manager.get_reader_type(nc::utf8ToWide(name)), c.expected) << c.deviceType;
    }
    // No reader of this name was plugged in. The single query raises to its caller, whereas
    // get_connected_readers turns a failing type query into a warning.
    const auto raised = qvtest::raised<SmartCardException>([&] { manager.get_reader_type(u"Missing"); });
    EXPECT_EQ(std::string(raised.what()), "SCardGetDeviceTypeIdW: " + scardText(SCARD_E_UNKNOWN_READER));
}

TEST_F(SmartCardEnumerationTest, ReaderHasCardFollowsTheServiceAndRaisesOtherFailures)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    EXPECT_TRUE(manager.reader_has_card(u"Reader A"));
    EXPECT_FALSE(manager.reader_has_card(u"Reader B"));

    // Reader A still holds its card, so false comes from the error code alone: having no readers
    // is taken as having no card.
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_NO_READERS_AVAILABLE));
    EXPECT_FALSE(manager.reader_has_card(u"Reader A"));

    // Any other failure must not pass for an empty reader, so this one raises. The exception
    // carries two codes: its own, 1024, and the service's code inside systemError.
    qvsim::injectFailure("SCardGetStatusChangeW", static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE));
    const auto raised = qvtest::raised<SmartCardException>([&] { manager.reader_has_card(u"Reader A"); });
    EXPECT_EQ(std::string(raised.what()), "SCardGetStatusChange: " + scardText(SCARD_E_INVALID_HANDLE));
    EXPECT_EQ(raised.systemError().getCode(), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(raised.getCode(), 1024);
}

// E2.
TEST_F(SmartCardEnumerationTest, ExtractsTheCardRecordWithItsDefaultContainer)
{
    // The same card sits in a physical and a virtual reader, so differences between the two
    // records come from the reader and not from the card.
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("TPM VSC", SCARD_READER_TYPE_TPM, qvtest::corpCard());
    SmartCardInfo info;
    const auto lines = log([&] { info = manager.extract_smart_card_info_from_reader(u"Reader A", u"inst-7"); });
    // Without the C++ escapes the container name is \\\\.\\Reader A\\, which is the reader's name
    // between a fixed prefix and a closing backslash. The instance id is the caller's text, handed
    // through unchanged.
    EXPECT_EQ(info, (SmartCardInfo{u"inst-7", u"Reader A", u"Corp Card", u"Corp Card Provider",
                                   u"\\\\.\\Reader A\\", false}));
    for (const std::string text :
         {" Found Smart card:", " - Card Name: 'Corp Card'", " - Reader Name: 'Reader A'",
          " - Provider Name: 'Corp Card Provider'", " - Instance Id: 'inst-7'",
          " - Container Name: '\\\\.\\Reader A\\'", " - Is virtual?: 'false'"})
        EXPECT_TRUE(hasLine(lines, "TRACE", text)) << text;

    // The type of the reader decides isVirtual, and the default container follows the reader's
    // name. The card name stays the same as in Reader A.
    info = manager.extract_smart_card_info_from_reader(u"TPM VSC", u"");
    EXPECT_TRUE(info.isVirtual);
    EXPECT_EQ(info.containerName, u"\\\\.\\TPM VSC\\");
    EXPECT_EQ(manager.get_cardname_from_reader(u"TPM VSC"), u"Corp Card");
}

TEST_F(SmartCardEnumerationTest, EveryFailingCardCallRaisesWithItsOperation)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    // The left name is the function made to fail and the right one the operation the message must
    // start with, which drops the W suffix.
    const struct {
        const char* function;
        const char* operation;
    } cases[] = {{"SCardConnectW", "SCardConnect"},
                 {"SCardStatusW", "SCardStatus"},
                 {"SCardListCardsW", "SCardListCards"},
                 {"SCardGetCardTypeProviderNameW", "SCardGetCardTypeProviderName"}};
    // Each round breaks one call and expects the message of that very call, so a failure left over
    // from an earlier round would show up as the wrong operation.
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, static_cast<std::uint32_t>(SCARD_W_UNRESPONSIVE_CARD));
        // The exception is caught inside the logging lambda, and the optional carries it out so
        // that the exception and the log lines of the same call can be checked together.
        std::optional<SmartCardException> raised;
        const auto lines = log([&] {
            raised = qvtest::raised<SmartCardException>(
                [&] { manager.extract_smart_card_info_from_reader(u"Reader A", u"inst-7"); });
        });
        const std::string message = std::string(c.operation) + ": " + scardText(SCARD_W_UNRESPONSIVE_CARD);
        EXPECT_EQ(std::string(raised->what()), message);
        EXPECT_EQ(raised->getCode(), 1024);
        EXPECT_EQ(raised->systemError().getCode(), SCARD_W_UNRESPONSIVE_CARD);
        EXPECT_TRUE(hasLine(lines, "DEBUG", "Exception: " + message + ", error: 1024")) << c.function;
        // A default SmartCardObjects stands for nothing open. Whatever the calls before the
        // failing one had opened must be released although the function leaves by an exception.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{}) << c.function;
    }
}

// E3.
TEST_F(SmartCardEnumerationTest, ReadsTheUserCertificatesOfACard)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    const SmartCardInfo card = manager.extract_smart_card_info_from_reader(u"Reader A", u"");
    std::vector<CertificateInfo> found;
    const auto lines = log([&] { found = manager.get_certsinfo_from_smartcard(card); });

    // Five certificates are analyzed and three come back: the two that give no user are logged as
    // errors and left out without ending the walk. A user with two certificates has two entries,
    // told apart by their containers.
    EXPECT_EQ(found, (std::vector<CertificateInfo>{{"alice@corp.example", "ctr-1"},
                                                   {"alice@corp.example", "ctr-2"},
                                                   {"Åsa@corp.example", "ctr-3"}}));
    EXPECT_TRUE(hasLine(lines, "DEBUG", "Checking smartcard: Reader A"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), qvtest::LogLine{"DEBUG", "Analyzing certificate found"}), 5);
    EXPECT_TRUE(hasLine(lines, "DEBUG", "Found certificate for user: alice@corp.example"));
    EXPECT_TRUE(hasLine(lines, "ERROR", "Unable to obtain user from certificate information, smart card not usable"));
    EXPECT_TRUE(hasLine(lines, "ERROR", "The property length was not retrieved."));
    EXPECT_TRUE(hasLine(lines, "ERROR",
                        "Unable to obtain context property " +
                            nc::err::SystemError(static_cast<std::int32_t>(0x80092004u)).toString()));

    // The reader name is passed as UTF-16 with the low byte first and its terminating null
    // included: eight characters and the null make 18 bytes.
    const std::vector<std::uint8_t> readerBytes = {'R', 0, 'e', 0, 'a', 0, 'd', 0, 'e', 0, 'r', 0,
                                                   ' ', 0, 'A', 0, 0,   0};
    const auto calls = qvsim::keyStoragePropertyCalls();
    // The order of the two calls matters: the reader is set on the provider first, so that the
    // certificate store asked for next is that of the card in this reader. The silent flag keeps
    // the key storage provider from showing any window.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (qvsim::KeyStoragePropertyCall{"NCryptSetProperty", "SmartCardReader", readerBytes, 0}));
    EXPECT_EQ(calls[1], (qvsim::KeyStoragePropertyCall{"NCryptGetProperty", "SmartCardUserCertStore", {},
                                                        NCRYPT_SILENT_FLAG}));
}

TEST_F(SmartCardEnumerationTest, FailingKeyStorageCallsRaiseWithTheirOperation)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    // The card record is read before any failure is injected, so what raises below is the
    // certificate lookup and not the reading of the card.
    const SmartCardInfo card = manager.extract_smart_card_info_from_reader(u"Reader A", u"");
    const struct {
        const char* function;
        // The trailing space in two of these texts is part of the expected message, which
        // therefore reads \"properties : error:\".
        const char* operation;
    } cases[] = {{"NCryptOpenStorageProvider", "NCryptOpenStorageProvider, unable to open smart card storage"},
                 {"NCryptSetProperty", "NCryptSetProperty, unable to read smart card properties "},
                 {"NCryptGetProperty", "NCryptGetProperty, unable to read smart card properties "}};
    // As a signed 32-bit number the status is -2146893802, the form in which it appears in the
    // message and in getCode.
    constexpr auto kStatus = static_cast<std::int32_t>(0x80090016u);  // NTE_BAD_KEYSET
    for (const auto& c : cases) {
        qvsim::injectFailure(c.function, static_cast<std::uint32_t>(kStatus));
        const auto raised = qvtest::raised<SmartCardException>([&] { manager.get_certsinfo_from_smartcard(card); });
        EXPECT_EQ(std::string(raised.what()),
                  std::string(c.operation) + ": error:  -2146893802 (0x80090016) - 'Keyset does not exist'");
        EXPECT_EQ(raised.systemError().getCode(), kStatus);
        // A failure in either property call comes after the provider was opened, so its handle has
        // to be released on the way out.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{}) << c.function;
    }
}

// E4.
class AvailableSmartCardsTest : public SmartCardEnumerationTest {
protected:
    // Four readers cover four outcomes: A has a usable card, B is empty, C's card fails to connect
    // and D's card can be read but doesn't give its certificates. The base SetUp runs first,
    // before readers are plugged in.
    void SetUp() override
    {
        SmartCardEnumerationTest::SetUp();
        plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
        plugIn("Reader B", SCARD_READER_TYPE_USB);
        plugIn("Reader C", SCARD_READER_TYPE_USB, qvtest::unresponsiveCard());
        plugIn("Reader D", SCARD_READER_TYPE_USB, qvtest::lockedCard());
    }

    // Puts the records of each user in order of container name, so that the comparison doesn't
    // depend on the order in which a listing collected them. It works on a copy and returns it.
    static SmartCardsByUser sorted(SmartCardsByUser byUser)
    {
        for (auto& [upn, records] : byUser)
            std::sort(records.begin(), records.end(), [](const SmartCardInfo& a, const SmartCardInfo& b) {
                return a.containerName < b.containerName;
            });
        return byUser;
    }

    // Both ways of listing go through this one check, so they have to agree on the cards and also
    // on what they log about the readers that contribute none.
    void expectTheCardsOfReaderA(const std::function<SmartCardsByUser()>& list)
    {
        SmartCardsByUser found;
        const auto lines = log([&] { found = list(); });
        // The one card yields a record per usable certificate, with the certificate's container in
        // place of the default one: two for alice and one for the other user.
        EXPECT_EQ(sorted(found),
                  (SmartCardsByUser{{"alice@corp.example",
                                     {qvtest::cardRecord(u"Reader A", u"ctr-1"), qvtest::cardRecord(u"Reader A", u"ctr-2")}},
                                    {"Åsa@corp.example", {qvtest::cardRecord(u"Reader A", u"ctr-3")}}}));
        // An empty reader is normal and logged at debug level, while a card that can't be read or
        // gives no certificates is a warning. Neither stops the listing from returning reader A's
        // cards.
        EXPECT_TRUE(hasLine(lines, "DEBUG", "No smart card present on reader: 'Reader B'"));
        EXPECT_TRUE(hasLine(lines, "WARN",
                            "Unable to extract smart card info from reader: Reader C Exception catched:SCardConnect: " +
                                scardText(SCARD_W_UNRESPONSIVE_CARD)));
        EXPECT_TRUE(hasLine(lines, "WARN", "Unable to obtain certificate information for smart card: Locked Card"));
    }
};

TEST_F(AvailableSmartCardsTest, ConcurrentListingGivesTheCardsByUser)
{
    expectTheCardsOfReaderA([&] { return manager.get_available_smartcards(); });
}

TEST_F(AvailableSmartCardsTest, SequentialListingGivesTheSameCardsByUser)
{
    expectTheCardsOfReaderA([&] { return manager.get_available_smartcards_seq(); });
}

TEST_F(SmartCardEnumerationTest, NoCardAnywhereGivesAnEmptyMap)
{
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    for (const bool concurrent : {true, false}) {
        // The map starts with a user in it, so that an empty result shows it was replaced.
        SmartCardsByUser found = {{"x", {}}};
        const auto lines = log([&] {
            found = concurrent ? manager.get_available_smartcards() : manager.get_available_smartcards_seq();
        });
        EXPECT_TRUE(found.empty());
        EXPECT_TRUE(hasLine(lines, "DEBUG", "No smartcards available"));
    }
}

TEST_F(SmartCardEnumerationTest, ReadersListBuildsStatesFilledWithThePresentState)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    nc::smartcard::SyncroReadersList list;
    EXPECT_TRUE(list.empty());
    // Type 2 asks for the physical readers; both are USB readers, so the list takes both, in the
    // order in which they were plugged in.
    list.replace(manager.get_connected_readers(2));
    ASSERT_FALSE(list.empty());

    // The list is handed a context of the test's own, which the test releases itself at the end.
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    const std::vector<SCARD_READERSTATEW> states = list.get_readers_states(context);
    ASSERT_EQ(states.size(), 2u);
    // szReader is a pointer, so it is wrapped in a string to compare the text and not the address.
    EXPECT_EQ(std::u16string(states[0].szReader), u"Reader A");
    // An unaware current state makes the service report the present state at once instead of
    // waiting for a change. That is why the event state has the changed flag although no card has
    // moved.
    EXPECT_EQ(states[0].dwCurrentState, SCARD_STATE_UNAWARE);
    EXPECT_EQ(states[0].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
    EXPECT_EQ(states[0].cbAtr, qvtest::CORP_ATR.size());
    EXPECT_EQ(std::u16string(states[1].szReader), u"Reader B");
    EXPECT_EQ(states[1].dwEventState, SCARD_STATE_CHANGED | SCARD_STATE_EMPTY);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

}  // namespace
