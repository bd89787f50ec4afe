// The "smart_cards" member of machine profiles: what it may say, how a refusal names its member,
// and a profile applied to the simulated smart-card service (readers, cards with certificates
// made then, and the card database) read back through WinSCard and the card key storage.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ncrypt.h"
#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "platform/sim/smartcard.h"
#include "platform/wincrypt.h"
#include "platform/winscard.h"
#include "tests/support/raised.h"
#include "tools/logonui/profile.h"

namespace {

using qvlogonui::ProfileError;

// Sets up readers in four states, which the tests parse and then apply to the simulated service: a
// card with certificates, no card, a card that does not respond, and a card left out of its
// reader. A card belongs to a type by its ATR, so those of Reader A and Reader D are Corp Cards
// and that of Reader C is an Old Card, whose type has no key storage. The three certificates cover
// a UPN with a container, a container alone and a UPN alone.
constexpr const char* kProfile = R"({
  "smart_cards": {
    "card_types": [
      {"name": "Corp Card", "atr": "3B 02 43 43", "provider": "Corp Provider"},
      {"name": "Old Card", "atr": "3B024F4C", "provider": "Old Provider", "key_storage": false}
    ],
    "readers": [
      {"name": "Reader A", "card": {"atr": "3B 02 43 43", "pin": "Alice-2468", "pin_tries": 2, "certificates": [
        {"upn": "alice@corp.example", "container": "ctr-1"}, {"container": "ctr-2"}, {"upn": "bob@corp.example"}]}},
      {"name": "TPM VSC", "device_type": 128},
      {"name": "Reader C", "card": {"atr": "3B 02 4F 4C", "unresponsive": true}},
      {"name": "Reader D", "card": {"atr": "3B 02 43 43", "pin_tries": 9, "inserted": false,
                                    "pin": "12345678", "pin_min_length": 8, "pin_max_length": 8}}
    ]
  }
})";

// Looks at the parsed profile alone; nothing is applied. Members left out of kProfile are checked
// for their defaults along with those that are given.
TEST(ProfileSmartCards, ReadsCardTypesReadersAndCards)
{
    const auto profile = qvlogonui::parseProfile(kProfile);
    ASSERT_TRUE(profile.smartCards);
    const auto& cards = *profile.smartCards;
    ASSERT_EQ(cards.cardTypes.size(), 2u);
    // Written without spaces in the profile, "3B024F4C" gives the same bytes as the spaced form on
    // Reader C.
    EXPECT_EQ(cards.cardTypes[1].atr, (std::vector<std::uint8_t>{0x3B, 0x02, 0x4F, 0x4C}));
    EXPECT_FALSE(cards.cardTypes[1].keyStorage);
    ASSERT_EQ(cards.readers.size(), 4u);
    // The default, as Reader A names no "device_type".
    EXPECT_EQ(cards.readers[0].deviceType, 32u);
    EXPECT_EQ(cards.readers[1].deviceType, 128u);
    // A reader without a card is valid, so code that goes through the readers has to check before
    // it uses one.
    EXPECT_FALSE(cards.readers[1].card);
    ASSERT_TRUE(cards.readers[0].card);
    const auto& certificates = cards.readers[0].card->certificates;
    ASSERT_EQ(certificates.size(), 3u);
    // A missing UPN becomes an empty string, while a missing container stays absent. The
    // difference counts later: the certificate without a container gets no key.
    EXPECT_EQ(certificates[1].upn, "");
    EXPECT_EQ(certificates[2].container, std::nullopt);
    EXPECT_TRUE(cards.readers[2].card->unresponsive);

    // The PIN, its tries, its length bounds and whether the card is in its reader at the start,
    // and their defaults.
    const struct {
        // Index into the profile's readers. Index 1 has no card and must not be listed, because
        // the loop dereferences the card unchecked.
        std::size_t reader;
        const char* pin;
        // The tries left at the start, 3 when the profile does not say.
        std::uint32_t tries;
        bool inserted;
        // The bounds are 4 and 16 characters unless the profile sets them. Reader D sets both to
        // 8, which its PIN "12345678" just meets.
        std::size_t shortest;
        std::size_t longest;
    } cases[] = {{0, "Alice-2468", 2, true, 4, 16}, {2, "", 3, true, 4, 16}, {3, "12345678", 9, false, 8, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(cards.readers[c.reader].name);
        const auto& card = *cards.readers[c.reader].card;
        EXPECT_EQ(card.pin, c.pin);
        EXPECT_EQ(card.pinTries, c.tries);
        EXPECT_EQ(card.inserted, c.inserted);
        EXPECT_EQ(card.pinMinLength, c.shortest);
        EXPECT_EQ(card.pinMaxLength, c.longest);
    }
}

// Each row has one fault and the path that the refusal must name. An unknown member is refused
// under its own name, so a slip such as "insert" for "inserted" is not passed over. Where two
// members disagree one of them is blamed: a shortest length of 9 with a longest of 8 names
// "pin_min_length", and a PIN outside the bounds names "pin". The PIN "123" fails against the
// default shortest length of 4.
TEST(ProfileSmartCards, RefusalsNameTheMemberAtFault)
{
    const struct {
        const char* profile;
        const char* member;
    } cases[] = {
        {R"({"smart_cards": []})", "smart_cards"},
        {R"({"smart_cards": {"cards": []}})", "smart_cards.cards"},
        {R"({"smart_cards": {"card_types": [{"name": "C", "provider": "P"}]}})", "smart_cards.card_types[0].atr"},
        {R"({"smart_cards": {"card_types": [{"name": "C", "atr": "3B 0", "provider": "P"}]}})",
         "smart_cards.card_types[0].atr"},
        {R"({"smart_cards": {"card_types": [{"name": "C", "atr": "3B", "provider": "P", "key_storage": 1}]}})",
         "smart_cards.card_types[0].key_storage"},
        {R"({"smart_cards": {"readers": [{"device_type": 4}]}})", "smart_cards.readers[0].name"},
        {R"({"smart_cards": {"readers": [{"name": "R", "device_type": -1}]}})", "smart_cards.readers[0].device_type"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin": 1234}}]}})",
         "smart_cards.readers[0].card.pin"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_retries": 3}}]}})",
         "smart_cards.readers[0].card.pin_retries"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_tries": 16}}]}})",
         "smart_cards.readers[0].card.pin_tries"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_tries": -1}}]}})",
         "smart_cards.readers[0].card.pin_tries"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_tries": "3"}}]}})",
         "smart_cards.readers[0].card.pin_tries"},
        // PIN length bounds: 1 to 127, the shortest at most the longest, the card's PIN within them.
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_min_length": 0}}]}})",
         "smart_cards.readers[0].card.pin_min_length"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_max_length": 128}}]}})",
         "smart_cards.readers[0].card.pin_max_length"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin_min_length": 9,
            "pin_max_length": 8}}]}})",
         "smart_cards.readers[0].card.pin_min_length"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin": "Sh0rt-P1n-Secret",
            "pin_max_length": 8}}]}})",
         "smart_cards.readers[0].card.pin"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "pin": "123"}}]}})",
         "smart_cards.readers[0].card.pin"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "inserted": "no"}}]}})",
         "smart_cards.readers[0].card.inserted"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "insert": false}}]}})",
         "smart_cards.readers[0].card.insert"},
        {R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", "certificates": [{"upn": 1}]}}]}})",
         "smart_cards.readers[0].card.certificates[0].upn"},
        {R"({"smart_cards": {"back_end": "pcscd"}})", "smart_cards.back_end"},
        {R"({"smart_cards": {"back_end": 1}})", "smart_cards.back_end"},
        // The cards are pcscd's with pcsc-lite, and a type holds certificates only there.
        {R"({"smart_cards": {"back_end": "pcsc-lite", "readers": [{"name": "R", "card": {"atr": "3B00"}}]}})",
         "smart_cards.readers[0].card"},
        {R"({"smart_cards": {"card_types": [{"name": "C", "atr": "3B00", "provider": "P", "certificates": []}]}})",
         "smart_cards.card_types[0].certificates"},
        {R"({"smart_cards": {"card_types": [{"name": "C", "atr": "3B00", "provider": "P", "pin": "1234"}]}})",
         "smart_cards.card_types[0].pin"},
        {R"({"smart_cards": {"back_end": "pcsc-lite", "card_types": [{"name": "C", "atr": "3B00", "provider": "P",
            "pin": 1234}]}})",
         "smart_cards.card_types[0].pin"},
        {R"({"smart_cards": {"back_end": "pcsc-lite", "card_types": [{"name": "C", "atr": "3B00", "provider": "P",
            "pins": "1234"}]}})",
         "smart_cards.card_types[0].pins"},
        {R"({"smart_cards": {"back_end": "pcsc-lite", "card_types": [{"name": "C", "atr": "3B00", "provider": "P",
            "certificates": [{"upn": "a@b", "key": "k"}]}]}})",
         "smart_cards.card_types[0].certificates[0].key"},
    };
    // A refusal by the parser is enough for these rows, so no machine is set up or reset.
    for (const auto& c : cases) {
        const std::string message = qvtest::raised<ProfileError>([&] { qvlogonui::parseProfile(c.profile); }).what();
        // The closing quote keeps "pin" from matching a message about "pin_tries" or
        // "pin_min_length".
        EXPECT_NE(message.find(std::string("\"") + c.member + "\""), std::string::npos) << message;
        // A refusal may name the PIN's member but must not show its value. The row with
        // "Sh0rt-P1n-Secret", 16 characters against a longest of 8, gives this check its meaning;
        // in the other rows it holds trivially.
        EXPECT_EQ(message.find("Secret"), std::string::npos) << message;
    }
}

// Both PIN length bounds name the same range, whichever side a value falls out of.
TEST(ProfileSmartCards, PinLengthsOutOfBoundsNameTheirRange)
{
    // JSON text, not numbers: 0 and 128 lie just outside the range, -1 is negative, and the quoted
    // 8 would be in range but is a string.
    for (const char* value : {"0", "128", "-1", "\"8\""}) {
        for (const char* member : {"pin_min_length", "pin_max_length"}) {
            SCOPED_TRACE(std::string(member) + " " + value);
            // The first literal ends with the opening quote of the member's name and the next
            // piece starts with its closing one, which gives for example "pin_min_length": 0
            // inside the card.
            const std::string profile = std::string(R"({"smart_cards": {"readers": [{"name": "R", "card": {"atr": "3B00", ")") +
                                        member + "\": " + value + "}}]}}";
            const std::string message =
                qvtest::raised<ProfileError>([&] { qvlogonui::parseProfile(profile); }).what();
            // The member that was set must be blamed even where the value also clashes with the
            // other bound's default: a longest length of 0 is below the default shortest of 4, yet
            // "pin_max_length" is to be named.
            EXPECT_NE(message.find(std::string("smart_cards.readers[0].card.") + member), std::string::npos) << message;
            EXPECT_NE(message.find("a number from 1 to 127 is expected"), std::string::npos) << message;
        }
    }
}

// Applies kProfile and reads it back in three steps: the cards kept for the user against those in
// the readers, the readers through WinSCard, and the certificates through the key storage provider
// of Corp Card. The handles are closed before the counts of live objects are checked, and a second
// apply at the end must be refused.
TEST(ProfileSmartCards, AppliedProfileSetsTheServiceUp)
{
    // Clears what earlier tests left, since a reader that is already there would make the profile
    // fail to apply.
    qvsim::reset();
    const qvlogonui::AppliedProfile applied = qvlogonui::applyProfile(qvlogonui::parseProfile(kProfile));

    // Every card of the profile is kept for the user's hands, the one left out of its reader too,
    // with its PIN and tries; the machine holds those put in.
    const struct {
        const char* reader;
        // The tries a card goes back to, which the profile does not set directly: it stays at 3
        // for Reader A, whose "pin_tries" is 2, and rises to 9 for Reader D, whose 9 would not fit
        // under 3.
        std::uint32_t limit;
        // The tries at the start, taken from "pin_tries", which may be below the limit as if wrong
        // PINs had already been entered.
        std::uint32_t left;
        std::optional<std::uint32_t> inReader;  // the tries of the card in the reader
    } cards[] = {{"Reader A", 3, 2, 2}, {"Reader C", 3, 3, 3}, {"Reader D", 9, 9, std::nullopt}};
    // Three cards for four readers, because "TPM VSC" has none.
    EXPECT_EQ(applied.readerCards.size(), std::size(cards));
    for (const auto& c : cards) {
        SCOPED_TRACE(c.reader);
        // Stops the test before at() would throw for a reader that is missing.
        ASSERT_EQ(applied.readerCards.count(c.reader), 1u);
        const qvsim::SmartCard& card = applied.readerCards.at(c.reader);
        EXPECT_EQ(card.pinTryLimit, c.limit);
        EXPECT_EQ(card.pinTriesLeft, c.left);
        // This asks the machine and not the kept card. Reader D has no count since its card is not
        // in the reader, while the unresponsive card in Reader C still has one.
        EXPECT_EQ(qvsim::smartCardPinTriesLeft(c.reader), c.inReader);
    }
    EXPECT_EQ(applied.readerCards.at("Reader A").pin, "Alice-2468");
    EXPECT_EQ(applied.readerCards.at("Reader A").pinMinLength, 4u);
    EXPECT_EQ(applied.readerCards.at("Reader A").pinMaxLength, 16u);
    EXPECT_EQ(applied.readerCards.at("Reader D").pinMinLength, 8u);
    EXPECT_EQ(applied.readerCards.at("Reader D").pinMaxLength, 8u);

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    std::vector<WCHAR> readers(64);
    // Counted in characters, not bytes: the room on the way in, the length of the list with its
    // final null on the way out.
    DWORD length = static_cast<DWORD>(readers.size());
    ASSERT_EQ(SCardListReadersW(context, nullptr, readers.data(), &length), SCARD_S_SUCCESS);
    // The list holds the names with a null after each and one more at its end: 9 + 8 + 9 + 9 + 1 =
    // 36 characters. The length is given because a string made from the bare literal would stop at
    // the first null. The readers come in the profile's order, with or without a card.
    EXPECT_EQ(std::u16string(readers.data(), length),
              std::u16string(u"Reader A\0TPM VSC\0Reader C\0Reader D\0\0", 36));
    DWORD type = 0;
    ASSERT_EQ(SCardGetDeviceTypeIdW(context, u"TPM VSC", &type), SCARD_S_SUCCESS);
    // The profile's 128 arrives as the TPM reader type.
    EXPECT_EQ(type, SCARD_READER_TYPE_TPM);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // The connection fails and yields no handle, so there is no disconnect before the context is
    // released.
    EXPECT_EQ(SCardConnectW(context, u"Reader C", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);

    // Reader A's key storage holds the three certificates made from the profile.
    NCRYPT_PROV_HANDLE provider = 0;
    // Old Card sets "key_storage" to false, so its provider is in the card database but cannot be
    // opened. Corp Card leaves the member out and has one.
    EXPECT_EQ(NCryptOpenStorageProvider(&provider, u"Old Provider", 0), NTE_PROV_DLL_NOT_FOUND);
    ASSERT_EQ(NCryptOpenStorageProvider(&provider, u"Corp Provider", 0), 0);
    // A string that can be written to, because the property is passed as a plain BYTE pointer.
    std::u16string reader = u"Reader A";
    // Ties the provider to one reader before the certificates are asked for. The size is in bytes
    // and includes the closing null: (8 + 1) * 2 = 18.
    ASSERT_EQ(NCryptSetProperty(provider, NCRYPT_READER_PROPERTY, reinterpret_cast<BYTE*>(reader.data()),
                                static_cast<DWORD>((reader.size() + 1) * 2), 0),
              0);
    HCERTSTORE store = nullptr;
    DWORD received = 0;
    // The property's value is the store handle itself, written into `store`, so the size is that
    // of a handle. The store is the caller's to close.
    ASSERT_EQ(NCryptGetProperty(provider, NCRYPT_USER_CERTSTORE_PROPERTY, reinterpret_cast<BYTE*>(&store),
                                sizeof store, &received, NCRYPT_SILENT_FLAG),
              0);
    std::vector<std::string> upns;
    std::vector<bool> withKey;
    // Each call frees the certificate passed to it, so the loop frees none itself. That holds as
    // long as it runs until null; leaving early would keep one certificate alive and upset the
    // count of live objects below.
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store, nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store, certificate)) {
        char upn[64];
        // For a certificate without a UPN this writes an empty string, which keeps its place in
        // the list.
        CertGetNameStringA(certificate, CERT_NAME_UPN_TYPE, 0, nullptr, upn, sizeof upn);
        upns.emplace_back(upn);
        DWORD size = 0;
        // With no buffer the call just tells whether the property is there, and that is what marks
        // a certificate as having a key in the container.
        withKey.push_back(CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != 0);
    }
    EXPECT_EQ(upns, (std::vector<std::string>{"alice@corp.example", "", "bob@corp.example"}));
    // The third certificate has no container in the profile and therefore no key behind it.
    EXPECT_EQ(withKey, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_EQ(NCryptFreeObject(provider), 0);
    // Checked after the store and the provider are closed, since both would count as live before
    // that.
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
    EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});

    // A reader the machine already has is refused with the machine's reason.
    EXPECT_THROW(qvlogonui::applyProfile(qvlogonui::parseProfile(kProfile)), ProfileError);
    // The refused profile leaves the back end as it was.
    EXPECT_EQ(qvsim::smartCardBackEnd(), qvsim::SmartCardBackEnd::Simulated);
    qvsim::reset();
}

// What pcscd's readers hold is asked of pcscd, never here: only the machine's choice and what the
// profile keeps for it are checked.
TEST(ProfileSmartCards, PcscLiteBackEndTakesDeviceTypesAndTheCertificatesOfCardTypes)
{
    // With pcsc-lite the cards are in pcscd's readers, so the certificates hang on the card type
    // and are matched by ATR. A reader entry may still set a device type but not a card.
    const auto profile = qvlogonui::parseProfile(R"({
      "smart_cards": {
        "back_end": "pcsc-lite",
        "card_types": [{"name": "Test Card", "atr": "3B 81 80 01 51 56", "provider": "Test Provider",
                        "certificates": [{"upn": "alice@corp.example", "container": "ctr-1"}, {"container": "ctr-2"}]}],
        "readers": [{"name": "Virtual PCD 00 01", "device_type": 128}]
      }
    })");
    ASSERT_TRUE(profile.smartCards);
    EXPECT_EQ(profile.smartCards->backEnd, qvlogonui::ProfileSmartCardBackEnd::PcscLite);
    const auto& certificates = profile.smartCards->cardTypes.at(0).certificates;
    ASSERT_EQ(certificates.size(), 2u);
    EXPECT_EQ(certificates[0].upn, "alice@corp.example");
    EXPECT_EQ(certificates[1].container, "ctr-2");
    // Naming the simulated back end outright is accepted as well; kProfile gets it by leaving the
    // member out.
    EXPECT_EQ(qvlogonui::parseProfile(R"({"smart_cards": {"back_end": "simulated"}})").smartCards->backEnd,
              qvlogonui::ProfileSmartCardBackEnd::Simulated);

    qvsim::reset();
    // No pcscd is needed for this, as applying the profile notes the choice and the test does not
    // list or connect to readers.
    qvlogonui::applyProfile(profile);
    EXPECT_EQ(qvsim::smartCardBackEnd(), qvsim::SmartCardBackEnd::PcscLite);
    // Takes the choice of pcsc-lite back, so that later tests in this process meet the simulated
    // service again.
    qvsim::reset();
}

}  // namespace
