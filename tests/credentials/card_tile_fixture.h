// The smart-card and Remote Desktop tiles on the sign-in machine of the password tile (PC1 joined
// to CORP, the test identity server on loopback, the simulated LSA), with CORP\jdoe (UPN
// jdoe@corp.example.com) added: jdoe's card in "Reader A" holds his certificate in "ctr-1", and
// his second factor is a push to "Jdoe phone" the server approves. The tiles are made directly by
// the credential factory on a recording provider face (recording_owner.h) and driven through the
// LogonUI stand-in's tile driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credentials/load_smart_cards_credential.h"
#include "credentials/rdp_password_credential.h"
#include "credentials/smart_card_credential.h"
#include "identity/security/incoming_serialization.h"
#include "platform/sim/credential_protection_state.h"
#include "platform/sim/lsa.h"
#include "platform/sim/sessions.h"
#include "platform/sim/smartcard.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/credentials/recording_owner.h"
#include "tests/support/corp_machine.h"
#include "tests/support/packed_lsa_buffers.h"
#include "tools/testcerts/certificate_maker.h"

namespace qvtest::mfa {

// Letters and digits that no log line holds by chance.
inline const std::string kJdoePin = "Kq7Zr41Wm";
inline const std::u16string kJdoePinWide = u"Kq7Zr41Wm";
inline const nc::Capability kJdoePhone = capability("j1", "Jdoe phone", "push_accept");

// jdoe's certificate in "ctr-1" of the card in "Reader A", as the manager reads it.
inline const nc::smartcard::SmartCardInfo kJdoeCard{u"SWD\\SCDEVICEENUM\\1_CORP_CARD_00",
                                                     u"Reader A", u"Corp Card", u"Corp Provider",
                                                     u"ctr-1", false};

inline nc::smartcard::SmartCardInfo cardIn(const std::u16string& reader,
                                           const std::u16string& container = u"ctr-1")
{
    nc::smartcard::SmartCardInfo card = kJdoeCard;
    card.readerName = reader;
    card.containerName = container;
    return card;
}

// The names of a certificate logon's CSP information for `card`.
inline CspNames namesOf(const nc::smartcard::SmartCardInfo& card)
{
    return CspNames{card.cardName, card.readerName, card.containerName, card.providerName};
}

// A block a Remote Desktop client sent, kept for as long as the tile made from it is tested, and
// the reader the provider's intake tied its PIN to (a logon that names no card; empty: none).
class ClientLogon {
public:
    ClientLogon() = default;
    explicit ClientLogon(Bytes bytes, std::u16string pinReader = u"")
        : bytes_(std::move(bytes)), pinReader_(std::move(pinReader))
    {
    }
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization()
    {
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
        if (bytes_.empty()) return s;
        s.ulAuthenticationPackage = qvsim::negotiatePackageId();
        s.cbSerialization = static_cast<ULONG>(bytes_.size());
        s.rgbSerialization = bytes_.data();
        return s;
    }
    const Bytes& bytes() const { return bytes_; }
    const std::u16string& pinReader() const { return pinReader_; }

private:
    Bytes bytes_;
    std::u16string pinReader_;
};

// A certificate logon the client sent: with the CSP information of `card`, or the PIN only, tied
// at the intake to `pinReader` (by default jdoe's, the one reader connected then).
inline ClientLogon clientLogon(const std::u16string& pin,
                               const std::optional<nc::smartcard::SmartCardInfo>& card,
                               const std::u16string& pinReader = kJdoeCard.readerName)
{
    if (!card) return ClientLogon(certificateLogon(13, pin, nullptr), pinReader);
    const CspNames names = namesOf(*card);
    return ClientLogon(certificateLogon(13, pin, &names));
}

inline std::uint32_t messageTypeOf(const std::vector<std::uint8_t>& block)
{
    if (block.size() < 4) return 0;
    return static_cast<std::uint32_t>(block[0]) | static_cast<std::uint32_t>(block[1]) << 8 |
           static_cast<std::uint32_t>(block[2]) << 16 | static_cast<std::uint32_t>(block[3]) << 24;
}

// A copy of a packed certificate logon to read with the product's readers, which take the unlock
// form as the logon it starts with.
class PackedLogonCopy {
public:
    explicit PackedLogonCopy(const std::vector<std::uint8_t>& block) : bytes_(block)
    {
        if (messageTypeOf(bytes_) == 15) bytes_[0] = 13;
        serialization_.cbSerialization = static_cast<ULONG>(bytes_.size());
        serialization_.rgbSerialization = bytes_.data();
    }
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* get() const { return &serialization_; }

private:
    std::vector<std::uint8_t> bytes_;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization_{};
};

// The card a packed certificate logon names.
inline std::optional<nc::smartcard::SmartCardInfo> packedCard(
    const std::vector<std::uint8_t>& block)
{
    return kestrov::security::KerbCertificateLogonUnpackSmartcard(PackedLogonCopy(block).get());
}

// The PIN a packed certificate logon carries, unprotected as the LSA reads it.
inline std::u16string packedPin(const std::vector<std::uint8_t>& block)
{
    const nc::SecureWString carried =
        kestrov::security::KerbCertificateLogonExtractPin(PackedLogonCopy(block).get());
    std::u16string clear;
    qvsim::detail::unprotectCredential(carried.view(), clear);
    return clear;
}

class CardTileTest : public DemoSignInTest {
protected:
    void SetUp() override
    {
        DemoSignInTest::SetUp();
        addJdoe();
        insertJdoesCard("Reader A", kJdoePin);
        // An empty reader, so that a client's card there is a reader this machine has.
        qvsim::plugInSmartCardReader({"Reader B", 0x20, std::nullopt});
    }

    static void insertJdoesCard(const std::string& reader, const std::string& pin)
    {
        qvsim::SmartCard card;
        card.atr = {0x3B, 0x02, 0x43, 0x43};
        card.certificates.push_back(
            {qvtestcerts::makeUserCertificateDer("jdoe", corp::kJdoeUpn), "ctr-1"});
        card.pin = pin;
        qvsim::plugInSmartCardReader({reader, 0x20, card});
    }

    static void remoteSession(bool remote = true)
    {
        qvsim::Session session;
        session.remote = remote;
        qvsim::setSession(session);
    }

    // The smart cards turned on, with `keys` on top.
    void installForCards(nlohmann::json keys = nlohmann::json::object())
    {
        keys["smartcard_authentication_enabled"] = true;
        installWithProvider(keys);
    }

    // CORP\jdoe holding a valid status (ten minutes) with `action`; the push is his method.
    static std::shared_ptr<kestrov::User> jdoeWith(nc::LoginFlow::LoginFlowAction action,
                                                   bool seedCachingPending = false)
    {
        auto user = std::make_shared<kestrov::User>("jdoe", "CORP", corp::kJdoeSid);
        std::vector<nc::Capability> capabilities;
        if (action == kAskForSecondFactor) capabilities.push_back(kJdoePhone);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            action, std::move(capabilities), "", nc::LoginFlow::kCapabilities, 10,
            seedCachingPending));
        return user;
    }

    // A tile of class T made by the credential factory on the recording owner, with a driver
    // (the latest one, for submit and reselect); not yet advised.
    template <typename T, typename... Arguments>
    T& make(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, Arguments&&... arguments)
    {
        auto [tile, hr] = kestrov::Credential::create<T>(
            cpus, DWORD{0}, static_cast<kestrov::CredentialOwner*>(&owner_),
            std::forward<Arguments>(arguments)...);
        EXPECT_EQ(hr, S_OK);
        drive(*tile);
        return *tile;
    }

    kestrov::SmartCardCredential& makeCardTile(
        std::shared_ptr<kestrov::User> user,
        const nc::smartcard::SmartCardInfo& card = kJdoeCard, ClientLogon* client = nullptr,
        kestrov::SidMode mode = kestrov::SidMode::User,
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION none{};
        return make<kestrov::SmartCardCredential>(
            cpus, std::move(user), card, client != nullptr ? client->serialization() : none,
            client != nullptr ? client->pinReader() : std::u16string(), mode);
    }

    // Advises and selects the latest tile and waits for its load to lay it out.
    void selectLatest(kestrov::Credential& tile)
    {
        ASSERT_EQ(passwordDriver().advise(), S_OK);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    }

    bool pinShown() { return field(FieldId::Pin).state == CPFS_DISPLAY_IN_SELECTED_TILE; }

    // Whether the tile told LogonUI to put Submit next to `fieldId`.
    bool submitPlacedBeside(FieldId fieldId)
    {
        for (const auto& record : passwordDriver().log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldSubmitButton" &&
                record.fieldId == toIndex(FieldId::Submit) &&
                record.arguments.find(qvlogonui::adjacentFieldText(toIndex(fieldId))) !=
                    std::string::npos)
                return true;
        return false;
    }

    // GetUserSid as LogonUI calls it: the result and the SID text.
    static std::pair<HRESULT, std::string> userSid(kestrov::Credential& tile)
    {
        LPWSTR sid = nullptr;
        const HRESULT hr = tile.GetUserSid(&sid);
        std::string text = sid != nullptr ? nc::wideToUtf8(sid) : "";
        CoTaskMemFree(sid);
        return {hr, text};
    }

    RecordingOwner owner_;
};

}  // namespace qvtest::mfa
