// The serialization intake of a provider with smart cards enabled and the credential dialog
// accepted: what SetSerialization records for the interactive and certificate logons a Remote
// Desktop client sends (readers of the simulated card service), and how UpdateRemoteCredential
// re-addresses a remote logon to this provider. Blocks lie in allocations of exactly their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "com/com_guard.h"
#include "credentials/smart_card_credential.h"
#include "devices/smartcard/certificate_info.h"
#include "identity/user_cache/user_manager.h"
#include "platform/ole32.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/smartcard.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tests/provider/provider_intake_fixture.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using qvtest::Bytes;
using qvtest::ExactBlock;
using qvtest::LogLine;
using qvtest::logged;
using Serialization = CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION;

const qvtest::CspNames kCardInReader0{u"QV Card", u"QV Reader 0", u"ctr-1", u"QV CSP"};

class ProviderIntake : public qvtest::ProviderIntakeTest {
protected:
    void SetUp() override
    {
        ProviderIntakeTest::SetUp();
        prepare(R"(, "smartcard_authentication_enabled": true, "enabled_on_uac": true)");
    }

    std::shared_ptr<kestrov::User> alice()
    {
        return nc::win::UserManager::getInstance().getUserFromNameAndDomain("alice", "CORP", "");
    }

    // What SetSerialization answers for `bytes` and the lines it logs.
    HRESULT setSerialization(const Bytes& bytes, std::vector<LogLine>* lines = nullptr)
    {
        ExactBlock block(bytes);
        const Serialization serialization = serializationOf(block);
        HRESULT result = E_UNEXPECTED;
        const auto written =
            logged([&] { result = provider_->SetSerialization(&serialization); });
        if (lines != nullptr) *lines = written;
        return result;
    }

    static void plugInReaders(int count)
    {
        for (int i = 0; i < count; ++i)
            qvsim::plugInSmartCardReader({"QV Reader " + std::to_string(i), 0x20});
    }
    // A certificate logon without CSP information whose PIN has Length 0.
    static Bytes withoutPin()
    {
        Bytes bytes = qvtest::certificateLogon(13, u"", nullptr);
        qvtest::putUshort(bytes, 40, 0);
        return bytes;
    }
    // `bytes` with the 64-bit offset at `at` changed to `offset`.
    static Bytes pointedAt(Bytes bytes, std::size_t at, std::uint64_t offset)
    {
        qvtest::putUlonglong(bytes, at, offset);
        return bytes;
    }
    // A certificate logon with a PIN and the card in reader 0 whose CSP name lacks its NUL: the
    // block, and the CSP information with it, ends right after the name's last character.
    static Bytes cspNameWithoutNul()
    {
        Bytes bytes = qvtest::certificateLogon(13, u"1234", &kCardInReader0);
        std::uint64_t csp = 0;
        std::memcpy(&csp, bytes.data() + 64, sizeof csp);
        std::uint32_t cspName = 0;  // in characters from the end of the 40-byte head
        std::memcpy(&cspName, bytes.data() + csp + 36, sizeof cspName);
        const std::size_t end = csp + 40 + 2 * (cspName + kCardInReader0.csp.size());
        bytes.resize(end);
        qvtest::putUlong(bytes, 60, static_cast<std::uint32_t>(end - csp));
        return bytes;
    }
};

// ---- SetSerialization: what is recorded ---------------------------------------------------------

TEST_F(ProviderIntake, TheCredentialDialogAndEmptyBuffersRecordNothing)
{
    start(CPUS_CREDUI, 0x100);
    const Bytes logon = qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd");
    EXPECT_EQ(setSerialization(logon), E_NOTIMPL);
    EXPECT_TRUE(wrote("  Provider::SetSerialization(ICredentialProviderFilter)"));
    release();

    start();
    ExactBlock block(logon);
    Serialization nullBuffer = serializationOf(block);
    nullBuffer.rgbSerialization = nullptr;
    Serialization noBytes = serializationOf(block);
    noBytes.cbSerialization = 0;
    ExactBlock threeBytes(logon, 3);
    const Serialization shortOne = serializationOf(threeBytes);
    for (const Serialization* refused :
         std::initializer_list<const Serialization*>{nullptr, &nullBuffer, &noBytes, &shortOne})
        EXPECT_EQ(provider_->SetSerialization(refused), E_INVALIDARG);

    const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
    EXPECT_FALSE(intake.serializationReceived);
    EXPECT_FALSE(intake.rdpSmartCardLogon);
    EXPECT_EQ(intake.remoteUser, nullptr);
    EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
}

TEST_F(ProviderIntake, AnotherSubmitTypeIsOnlyNotedAsReceived)
{
    start();
    EXPECT_EQ(setSerialization(qvtest::interactiveLogon(5, u"CORP", u"alice", u"Pa55w0rd")), S_OK);
    const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
    EXPECT_TRUE(intake.serializationReceived);
    EXPECT_FALSE(intake.rdpSmartCardLogon);
    EXPECT_EQ(intake.remoteUser, nullptr);
    EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
}

TEST_F(ProviderIntake, AnInteractiveLogonGivesTheRemoteUserWithItsPassword)
{
    start();
    const std::u16string protectedPassword = clientProtected(u"Pa55w0rd");
    for (const std::u16string& password : {std::u16string(u"Pa55w0rd"), protectedPassword}) {
        alice()->SetPassword(nc::SecureWString(u"stale", 5));
        EXPECT_EQ(setSerialization(qvtest::interactiveLogon(2, u"CORP", u"alice", password)),
                  S_OK);
        const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
        EXPECT_TRUE(intake.serializationReceived);
        ASSERT_EQ(intake.remoteUser, alice());
        EXPECT_EQ(std::u16string(intake.remoteUser->GetPassword().view()), u"Pa55w0rd");
        EXPECT_FALSE(intake.rdpSmartCardLogon);
        EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
    }
}

// A logon that cannot be parsed answers S_OK, empties the remote user a good one left and sets
// no password. A string record whose characters would be the structure's own bytes (its offset
// inside the 56-byte structure, 0 among them) or not inside the block is malformed: it is
// refused before the user cache is asked, whatever the credential functions would make of it.
TEST_F(ProviderIntake, AnInteractiveLogonThatCannotBeParsedEmptiesTheRemoteUser)
{
    nc::logging::exchangeLevel(nc::logging::TRACE);
    start();
    // The unlock form: the domain at 64, the user name at 72, the password at 82, 98 bytes.
    const Bytes good = qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd");
    const std::uint64_t end = good.size();
    const auto withRecord = [&](std::size_t record, std::uint16_t length, std::uint64_t offset) {
        Bytes bytes = good;
        qvtest::putUshort(bytes, record, length);
        qvtest::putUlonglong(bytes, record + 8, offset);
        return bytes;
    };
    const std::string parseFailure = "Unable to parse KerbInteractiveLogon structure, exception: ";
    const std::vector<LogLine> malformed = {
        {"ERROR", "Invalid KerbInteractiveLogon structure"},
        {"ERROR", parseFailure + "KerbInteractiveLogonUnpackUser: Invalid or incorrect "
                                 "argument \"pcpcs\" used"}};
    const struct {
        const char* name;
        Bytes bytes;
        std::vector<LogLine> errors;  // the ERROR lines, in this order
    } cases[] = {
        {"empty user name",
         qvtest::interactiveLogon(2, u"CORP", u"", u"Pa55w0rd"),
         {{"ERROR", parseFailure + "No username on KerbInteractiveLogon structure"}}},
        {"user name past the end", withRecord(24, 10, end - 8), malformed},
        {"domain at offset 0", withRecord(8, 8, 0), malformed},
        {"user name at offset 0", withRecord(24, 10, 0), malformed},
        {"password of one character at offset 0", withRecord(40, 2, 0), malformed},
        {"password inside the structure", withRecord(40, 16, 40), malformed},
        {"user name starting past the end", withRecord(24, 10, end + 2), malformed},
        {"password ending past the end", withRecord(40, 16, end - 14), malformed},
        {"password of odd Length", withRecord(40, 15, end - 16), malformed},
    };
    const LogLine parsed{"TRACE", "Parsed User: domain='CORP', username='alice'"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setSerialization(good), S_OK);
        ASSERT_NE(provider_->serializationIntakeForTest().remoteUser, nullptr);
        alice()->SetPassword(nc::SecureWString(u"stale", 5));
        std::vector<LogLine> lines;
        EXPECT_EQ(setSerialization(c.bytes, &lines), S_OK);
        std::vector<LogLine> errors;
        for (const LogLine& line : qvtest::unindented(lines))
            if (line.level == "ERROR") errors.push_back(line);
        EXPECT_EQ(errors, c.errors);
        // The user cache is asked only after this line.
        EXPECT_FALSE(hasLine(lines, parsed));
        EXPECT_EQ(std::u16string(alice()->GetPassword().view()), u"stale");
        const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
        EXPECT_EQ(intake.remoteUser, nullptr);
        EXPECT_TRUE(intake.serializationReceived);
        EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
    }
}

// A domain of Length 0 is the empty text wherever its offset points, the block's start included:
// the name alone finds the user.
TEST_F(ProviderIntake, AnEmptyDomainAtOffsetZeroIsAccepted)
{
    start();
    Bytes bytes = qvtest::interactiveLogon(2, u"", u"alice", u"Pa55w0rd");
    qvtest::putUlonglong(bytes, 16, 0);
    alice()->SetPassword(nc::SecureWString(u"stale", 5));
    EXPECT_EQ(setSerialization(bytes), S_OK);
    const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
    ASSERT_EQ(intake.remoteUser, alice());
    EXPECT_EQ(std::u16string(intake.remoteUser->GetPassword().view()), u"Pa55w0rd");
}

// ---- SetSerialization: certificate logons --------------------------------------------------------

TEST_F(ProviderIntake, ACertificateLogonIsKeptWhenItsPinCanBeTiedToACard)
{
    const LogLine manyReaders{"WARN", "More than one reader connected, the PIN cannot be tied to "
                                      "a reader and will be requested again"};
    const std::string withoutNla = "RDP smart card logon without NLA: PIN received, ";
    const LogLine noPin{"INFO", "RDP smart card logon without NLA and without PIN, the PIN will "
                                "be requested again"};
    const struct {
        const char* name;
        Bytes bytes;
        int readers;
        LogLine info;
        bool warned;
        bool kept;
        // The reader whose card alone may take the PIN of a logon that names no card.
        std::u16string pinReader = u"";
    } cases[] = {
        {"CSP information", qvtest::certificateLogon(13, u"1234", &kCardInReader0), 1,
         {"INFO", "RDP smart card logon with NLA: reader 'QV Reader 0'"}, false, true},
        {"a PIN, no reader", qvtest::certificateLogon(13, u"1234", nullptr), 0,
         {"INFO", withoutNla + "0 reader(s) connected"}, false, true},
        {"a PIN, one reader", qvtest::certificateLogon(13, u"1234", nullptr), 1,
         {"INFO", withoutNla + "1 reader(s) connected"}, false, true, u"QV Reader 0"},
        {"a PIN, two readers", qvtest::certificateLogon(13, u"1234", nullptr), 2,
         {"INFO", withoutNla + "2 reader(s) connected"}, true, false},
        {"no PIN", withoutPin(), 1, noPin, false, false},
        // Malformed parts are not read: a card whose CSP information is cut leaves the logon
        // without card, a PIN pointing into the structure leaves it without PIN.
        {"CSP name without its NUL, one reader", cspNameWithoutNul(), 1,
         {"INFO", withoutNla + "1 reader(s) connected"}, false, true, u"QV Reader 0"},
        {"PIN at offset 0", pointedAt(qvtest::certificateLogon(13, u"1234", nullptr), 48, 0), 1,
         noPin, false, false},
        {"CSP information and PIN at offset 0",
         pointedAt(pointedAt(qvtest::certificateLogon(13, u"1234", &kCardInReader0), 64, 0), 48,
                   0),
         1, noPin, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugInReaders(c.readers);
        start();
        ExactBlock block(c.bytes);
        const Serialization serialization = serializationOf(block);
        HRESULT result = E_UNEXPECTED;
        const auto lines = logged([&] { result = provider_->SetSerialization(&serialization); });
        EXPECT_EQ(result, S_OK);
        EXPECT_TRUE(hasLine(lines, c.info));
        EXPECT_EQ(hasLine(lines, manyReaders), c.warned);
        const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
        EXPECT_TRUE(intake.serializationReceived);
        EXPECT_TRUE(intake.rdpSmartCardLogon);
        EXPECT_EQ(intake.remoteUser, nullptr);
        EXPECT_EQ(intake.pinReader, c.pinReader);
        if (c.kept)
            expectCopy(intake.serialization, serialization, qvtest::kSenderClsid);
        else
            EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
        release();
        for (int i = 0; i < c.readers; ++i)
            qvsim::unplugSmartCardReader("QV Reader " + std::to_string(i));
    }
}

// The card's reader type cannot be asked: the guard decides, nothing is kept.
TEST_F(ProviderIntake, ACardInAReaderTheServiceLacksFailsTheCall)
{
    start();
    std::vector<LogLine> lines;
    const HRESULT result =
        setSerialization(qvtest::certificateLogon(13, u"1234", &kCardInReader0), &lines);
    EXPECT_EQ(result, kestrov::programErrorToHResult(1024));
    bool guardLine = false;
    for (const LogLine& line : qvtest::unindented(lines))
        guardLine |= line.level == "ERROR" &&
                     line.text.rfind("Exception caught: (1024) SCardGetDeviceTypeIdW", 0) == 0;
    EXPECT_TRUE(guardLine);
    const kestrov::SerializationIntake intake = provider_->serializationIntakeForTest();
    EXPECT_TRUE(intake.serializationReceived);
    EXPECT_TRUE(intake.rdpSmartCardLogon);
    EXPECT_EQ(intake.serialization.rgbSerialization, nullptr);
}

TEST_F(ProviderIntake, ALaterCertificateLogonReplacesTheKeptCopy)
{
    plugInReaders(1);
    start();
    ExactBlock first(qvtest::certificateLogon(13, u"1234", &kCardInReader0));
    const Serialization firstLogon = serializationOf(first);
    ASSERT_EQ(provider_->SetSerialization(&firstLogon), S_OK);
    const void* firstCopy = provider_->serializationIntakeForTest().serialization.rgbSerialization;
    std::uint64_t firstSerial = 0;
    for (const qvsim::CoTaskMemBlock& live : qvsim::liveCoTaskMemBlockList(memory_.start()))
        if (live.address == firstCopy) firstSerial = live.serial;
    ASSERT_NE(firstSerial, 0u);

    ExactBlock second(qvtest::certificateLogon(13, u"5678", nullptr));
    const Serialization secondLogon = serializationOf(second);
    ASSERT_EQ(provider_->SetSerialization(&secondLogon), S_OK);
    expectCopy(provider_->serializationIntakeForTest().serialization, secondLogon,
               qvtest::kSenderClsid);
    EXPECT_EQ(provider_->serializationIntakeForTest().pinReader, u"QV Reader 0");
    for (const qvsim::CoTaskMemBlock& live : qvsim::liveCoTaskMemBlockList(memory_.start()))
        EXPECT_NE(live.serial, firstSerial) << "the first copy is still live";
    EXPECT_EQ(qvsim::liveCoTaskMemBlockList(memory_.start()).size(), 1u);

    // A copy that cannot be allocated leaves no size behind a null buffer.
    qvsim::injectFailure("CoTaskMemAlloc", 8);
    ASSERT_EQ(provider_->SetSerialization(&firstLogon), S_OK);
    const Serialization kept = provider_->serializationIntakeForTest().serialization;
    EXPECT_EQ(kept.rgbSerialization, nullptr);
    EXPECT_EQ(kept.cbSerialization, 0u);
    EXPECT_TRUE(provider_->serializationIntakeForTest().pinReader.empty())
        << "the logon that names its card needs no reader";
    EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(memory_.start()).empty());
}

// The PIN of a logon that names no card is tied to the one reader there was only while that reader
// is known to be the same one: once it is unplugged, or the provider loses sight of it, the kept
// copy is wiped and the card tile made with the tie drops the PIN; a reader plugged in again
// under the name takes nothing.
TEST_F(ProviderIntake, APinTiedToAReaderIsForgottenOnceThatReaderCanNoLongerBeVouchedFor)
{
    const struct {
        const char* name;
        void (*loseTheReader)();
        void (*restore)();
    } cases[] = {
        {"the reader unplugged", [] { qvsim::unplugSmartCardReader("QV Reader 0"); },
         [] { qvsim::plugInSmartCardReader({"QV Reader 0", 0x20}); }},
        {"the service stopped", [] { qvsim::stopSmartCardService(); },
         [] { qvsim::startSmartCardService(); }},
        {"a log-off", [] { qvsim::cancelSmartCardWaitsAsAtLogOff(); }, [] {}},
    };
    const LogLine forgotten{"INFO", "RDP smart card logon without NLA: reader 'QV Reader 0' is "
                                    "gone, the PIN received will be requested again"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugInReaders(1);
        start();
        ASSERT_EQ(setSerialization(qvtest::certificateLogon(13, u"1234", nullptr)), S_OK);
        ASSERT_EQ(provider_->serializationIntakeForTest().pinReader, u"QV Reader 0");
        // A card tile made with the tie, as a reading brings it.
        nc::smartcard::SmartCardsByUser cards;
        cards["alice@corp.example.com"] = {
            {u"", u"QV Reader 0", u"QV Card", u"QV CSP", u"ctr-1", false}};
        ASSERT_TRUE(provider_->_addCredentialsForSmartCards(cards));
        const auto tiles = provider_->credentialsSnapshot();
        ASSERT_EQ(tiles.size(), 1u);
        auto* tile = dynamic_cast<kestrov::SmartCardCredential*>(tiles.front().get());
        ASSERT_NE(tile, nullptr);
        ASSERT_EQ(tile->_getPin().view(), std::u16string_view(u"1234"));

        // The watch is looking (a log-off cancels only the waits of contexts already open).
        ASSERT_TRUE(qvtest::eventually([] { return qvsim::smartCardWaitsUnderWay() == 1; }));
        // The tile is told last.
        const auto lines = logged([&] {
            c.loseTheReader();
            EXPECT_TRUE(qvtest::eventually([&] { return tile->_getPin().empty(); }))
                << "the tile kept the client's PIN";
        });
        EXPECT_TRUE(hasLine(lines, forgotten));
        EXPECT_TRUE(provider_->serializationIntakeForTest().pinReader.empty());
        EXPECT_EQ(provider_->serializationIntakeForTest().serialization.rgbSerialization, nullptr);
        EXPECT_TRUE(qvsim::liveCoTaskMemBlockList(memory_.start()).empty())
            << "the copy holding the PIN is still there";
        c.restore();
        EXPECT_TRUE(provider_->serializationIntakeForTest().pinReader.empty());
        release();
        qvsim::unplugSmartCardReader("QV Reader 0");
    }
}

// ---- UpdateRemoteCredential ----------------------------------------------------------------------

TEST_F(ProviderIntake, ARemoteLogonIsReaddressedToThisProvider)
{
    start();
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"interactive", qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd")},
        {"certificate", qvtest::certificateLogon(13, u"1234", &kCardInReader0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBlock block(c.bytes);
        const Serialization in = serializationOf(block);
        Serialization out{};
        HRESULT result = E_UNEXPECTED;
        nc::logging::exchangeLevel(nc::logging::TRACE);
        const auto lines = logged([&] { result = filter_->UpdateRemoteCredential(&in, &out); });
        EXPECT_EQ(result, S_OK);
        EXPECT_TRUE(hasLine(lines, {"TRACE", "pcpcsIn->rgbSerialization=" +
                                                 addressText(in.rgbSerialization) +
                                                 ", pcpcsOut->rgbSerialization=" +
                                                 addressText(nullptr)}));
        expectCopy(out, in, qvtest::kProductClsid);
        // The out buffer is LogonUI's: zeroed and freed as LogonUI does.
        nc::secureZero(out.rgbSerialization, out.cbSerialization);
        CoTaskMemFree(out.rgbSerialization);
    }
    EXPECT_TRUE(wrote("  Provider::UpdateRemoteCredential(ICredentialProviderFilter)"));
    // Nothing is recorded on the provider.
    EXPECT_FALSE(provider_->serializationIntakeForTest().serializationReceived);
}

TEST_F(ProviderIntake, UpdateRemoteCredentialLeavesTheOutAloneOtherwise)
{
    start();
    const Bytes logon = qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd");
    ExactBlock block(logon);
    const Serialization in = serializationOf(block);

    // Refused arguments.
    Serialization nullBuffer = in;
    nullBuffer.rgbSerialization = nullptr;
    Serialization noBytes = in;
    noBytes.cbSerialization = 0;
    ExactBlock threeBytes(logon, 3);
    const Serialization shortOne = serializationOf(threeBytes);
    Serialization out{};
    EXPECT_EQ(filter_->UpdateRemoteCredential(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(filter_->UpdateRemoteCredential(&in, nullptr), E_INVALIDARG);
    for (const Serialization* refused :
         std::initializer_list<const Serialization*>{&nullBuffer, &noBytes, &shortOne})
        EXPECT_EQ(filter_->UpdateRemoteCredential(refused, &out), E_INVALIDARG);
    EXPECT_EQ(out.rgbSerialization, nullptr);

    // Answered S_OK, nothing copied: an out that holds a buffer, another submit type, a copy that
    // cannot be allocated.
    BYTE existing[4] = {1, 2, 3, 4};
    Serialization filled{};
    filled.rgbSerialization = existing;
    filled.cbSerialization = sizeof existing;
    filled.ulAuthenticationPackage = 7;
    EXPECT_EQ(filter_->UpdateRemoteCredential(&in, &filled), S_OK);
    EXPECT_EQ(filled.rgbSerialization, existing);
    EXPECT_EQ(filled.cbSerialization, sizeof existing);
    EXPECT_EQ(filled.ulAuthenticationPackage, 7u);

    ExactBlock otherType(qvtest::interactiveLogon(5, u"CORP", u"alice", u"Pa55w0rd"));
    const Serialization otherIn = serializationOf(otherType);
    qvsim::injectFailure("CoTaskMemAlloc", 8);
    for (const Serialization* unchanged : {&otherIn, &in}) {
        Serialization empty{};
        EXPECT_EQ(filter_->UpdateRemoteCredential(unchanged, &empty), S_OK);
        EXPECT_EQ(empty.rgbSerialization, nullptr);
        EXPECT_EQ(empty.cbSerialization, 0u);
        EXPECT_EQ(empty.ulAuthenticationPackage, 0u);
        EXPECT_TRUE(IsEqualGUID(empty.clsidCredentialProvider, GUID{}));
    }
}

// ---- No secret in the log -----------------------------------------------------------------------

TEST_F(ProviderIntake, NoPasswordOrPinReachesTheLogAtTheMostDetailedLevel)
{
    plugInReaders(1);
    const std::string logFile = root_.path() + "/login.log";
    nc::logging::setLogFilePath(logFile);
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const std::u16string protectedPassword = clientProtected(u"Pa55w0rd");
    const std::u16string protectedPin = clientProtected(u"Pin-8Qz4");
    start();
    const Bytes logons[] = {
        qvtest::interactiveLogon(2, u"CORP", u"alice", u"Pa55w0rd"),
        qvtest::interactiveLogon(2, u"CORP", u"alice", protectedPassword),
        qvtest::interactiveLogon(2, u"CORP", u"", u"Pa55w0rd"),
        qvtest::certificateLogon(13, u"Pin-8Qz4", &kCardInReader0),
        qvtest::certificateLogon(13, protectedPin, nullptr),
        qvtest::certificateLogon(13, u"Pin-8Qz4", nullptr),
    };
    for (const Bytes& logon : logons) {
        ExactBlock block(logon);
        const Serialization in = serializationOf(block);
        provider_->SetSerialization(&in);
        Serialization out{};
        ASSERT_EQ(filter_->UpdateRemoteCredential(&in, &out), S_OK);
        CoTaskMemFree(out.rgbSerialization);
    }
    release();
    nc::logging::setLogFilePath("");

    std::ifstream file(logFile, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_NE(log.find("Parsed User: domain='CORP', username='alice'"), std::string::npos);
    for (const std::string& secret :
         {std::string("Pa55w0rd"), std::string("Pin-8Qz4"), nc::wideToUtf8(protectedPassword),
          nc::wideToUtf8(protectedPin), std::string("50006100350035007700300072006400")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
