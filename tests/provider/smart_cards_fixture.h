// The machine of the smart-card tests of the provider: the corp machine (QV-WKS01 joined to CORP,
// the local account demo, CORP\jdoe with UPN jdoe@corp.example.com, EMEA\lena with UPN
// lena.berg@emea.example.org) with smart cards enabled, the card type "Corp Card" of the provider
// "Corp Provider", jdoe's card (jdoe's certificate in "ctr-1") and the test identity server on
// loopback, which knows demo and jdoe. A provider made by the module's own class is driven as
// LogonUI drives it: SetUsageScenario, SetUserArray with LogonUI's user array (the host's), Advise
// with LogonUI's provider sink, then GetCredentialCount.
//
// The steady clock is held, so that the refresh thread's quiet turns pass only when a test
// advances it. The environment is built once per process, so every test runs in a process of its
// own (CTest) and installs its configuration first.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "credentials/biometric_credential.h"
#include "credentials/change_password_mfa_credential.h"
#include "credentials/change_password_sspr_credential.h"
#include "credentials/error_credential.h"
#include "credentials/load_smart_cards_credential.h"
#include "credentials/other_user_credential.h"
#include "credentials/password_credential.h"
#include "credentials/rdp_password_credential.h"
#include "credentials/smart_card_credential.h"
#include "devices/smartcard/smart_card_info.h"
#include "identity/windows_user/windows_user.h"
#include "platform/ole32.h"
#include "platform/sim/smartcard.h"
#include "provider/provider.h"
#include "tests/provider/held_tiles.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tests/mfa/mfa_fixture.h"
#include "tests/support/corp_machine.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/steady_clock_driver.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/sinks.h"
#include "tools/logonui/tile_driver.h"
#include "tools/logonui/user_array.h"
#include "tools/testcerts/certificate_maker.h"

namespace qvtest::smartcards {

inline const std::vector<std::uint8_t> kCorpAtr = {0x3B, 0x81, 0x80, 0x01, 0x43, 0x42};
inline constexpr const char* kCard = "Corp Card";
inline constexpr const char* kCardProvider = "Corp Provider";
inline constexpr const char* kReaderA = "Reader A";
inline constexpr const char* kReaderB = "Reader B";

// The user certificates, made once per process.
struct Certificates {
    std::vector<std::uint8_t> jdoe =
        qvtestcerts::makeUserCertificateDer("jdoe", corp::kJdoeUpn);
    std::vector<std::uint8_t> lena =
        qvtestcerts::makeUserCertificateDer("lena", corp::kLenaUpn);
    std::vector<std::uint8_t> withoutUpn = qvtestcerts::makeUserCertificateDer("Nobody", "");
};
inline const Certificates& certificates()
{
    static const Certificates made;
    return made;
}

// jdoe's card: jdoe's certificate in `container`.
inline qvsim::SmartCard jdoeCard(const std::string& container = "ctr-1")
{
    qvsim::SmartCard card;
    card.atr = kCorpAtr;
    card.certificates = {{certificates().jdoe, container}};
    return card;
}

// The record the smart-card manager gives of a "Corp Card" container in `reader`.
inline nc::smartcard::SmartCardInfo cardRecord(const std::string& reader,
                                               const std::string& container = "ctr-1")
{
    return {u"", nc::utf8ToWide(reader), nc::utf8ToWide(kCard), nc::utf8ToWide(kCardProvider),
            nc::utf8ToWide(container), false};
}

// A card change of one batch.
inline kestrov::SmartcardStateChangeData cardChange(nc::smartcard::SmartCardsByUser inserted,
                                                    nc::smartcard::SmartCardsByUser removed = {})
{
    return {std::move(inserted), std::move(removed)};
}

// A tile's event sink whose SetFieldString of field 10 (the smart-card message) waits behind a
// gate once armed: the thread that shows or hides the loading message on that tile stops there
// until the test opens the gate.
class GatedTileEvents final : public QuietTileEvents {
public:
    explicit GatedTileEvents(std::shared_ptr<flow::Gate> gate) : gate_(std::move(gate)) {}
    HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR) override
    {
        if (armed.load() && field == kestrov::toIndex(kestrov::FieldId::SmartCard)) gate_->wait();
        return S_OK;
    }
    std::atomic<bool> armed{false};

private:
    std::shared_ptr<flow::Gate> gate_;
};

class SmartCardsTest : public mfa::MfaTileTest {
protected:
    void SetUp() override
    {
        MfaTileTest::SetUp();
        demoSid_ = corp::setUp();
        qvsim::setSmartCardTypes({{kCard, kCorpAtr, kCardProvider}});
        otherUsers_["demo"].factors = {flow::smsFactor("d1", "5551234567")};
        otherUsers_["jdoe"].factors = {flow::smsFactor("j1", "5557654321")};
        qvsim::setSteadyClock(1000 * SECOND);
    }

    void TearDown() override
    {
        // LogonUI's end: every tile it holds released, each leaving nothing behind.
        held_.releaseAll();
        if (provider_ != nullptr) {
            provider_->UnAdvise();
            releaseProvider();
        }
        // Every card reading and the monitor have given back what they opened.
        EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
        MfaTileTest::TearDown();
        EXPECT_EQ(events_.referencesHeldByModule(), 0);
        if (users_) EXPECT_EQ(users_->referencesNotReleased(), 0) << users_->releaseReport();
    }

    // LogonUI's entries of demo and jdoe.
    qvlogonui::LogonUser demo() const
    {
        return {std::string(corp::kComputer) + "\\demo", demoSid_};
    }
    static qvlogonui::LogonUser jdoe() { return {"CORP\\jdoe", corp::kJdoeSid}; }

    // The configuration (smart cards enabled, `keys` on top), a provider for `scenario` with
    // `flags`, LogonUI's user array of `users` (none when empty) and LogonUI's sink.
    void start(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
               const std::vector<qvlogonui::LogonUser>& users,
               const nlohmann::json& keys = nlohmann::json::object(), DWORD flags = 0)
    {
        nlohmann::json configuration = {{"smartcard_authentication_enabled", true}};
        configuration.update(keys);
        installWithProvider(configuration);
        ASSERT_NE(provider_, nullptr);
        ASSERT_EQ(provider_->SetUsageScenario(scenario, flags), S_OK);
        if (!users.empty()) {
            users_ = std::make_unique<qvlogonui::UserArray>(usersLog_, users);
            ASSERT_EQ(provider_->SetUserArray(users_.get()), S_OK);
        }
        ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
    }

    struct Count {
        HRESULT hr = E_FAIL;
        DWORD count = 0;
        DWORD defaultTile = 0;
        BOOL autoLogon = FALSE;
        bool operator==(const Count&) const = default;
        friend void PrintTo(const Count& c, std::ostream* out)
        {
            *out << "{hr " << c.hr << ", count " << c.count << ", default " << c.defaultTile
                 << ", auto-logon " << c.autoLogon << "}";
        }
    };
    // S_OK with one tile, the default, without auto-logon.
    static constexpr Count kOneTile{S_OK, 1, 0, FALSE};
    Count enumerate()
    {
        Count answer;
        answer.hr =
            provider_->GetCredentialCount(&answer.count, &answer.defaultTile, &answer.autoLogon);
        return answer;
    }

    std::vector<std::shared_ptr<kestrov::Credential>> tiles()
    {
        return provider_->credentialsSnapshot();
    }

    // What a tile is, in a word, with its user: "password .\demo", "placeholder CORP\jdoe",
    // "placeholder" (without user), "card CORP\jdoe Reader A/ctr-1", "remote .\demo",
    // "other user" (the tile of a typed user, before a name is typed), "fingerprint .\demo" and
    // "face .\demo" (a user's biometric tiles), "fingerprint" and "face" (the biometric tiles for
    // anyone, before an identification), "change-password .\demo" (the change through Windows),
    // "reset CORP\jdoe" (the reset page's tile), "error".
    static std::string describe(const std::shared_ptr<kestrov::Credential>& tile)
    {
        std::string kind = "unknown";
        std::string card;
        if (dynamic_cast<kestrov::PasswordCredential*>(tile.get()) != nullptr) kind = "password";
        if (dynamic_cast<kestrov::OtherUserCredential*>(tile.get()) != nullptr)
            kind = "other user";
        if (dynamic_cast<kestrov::ChangePasswordMFACredential*>(tile.get()) != nullptr)
            kind = "change-password";
        if (dynamic_cast<kestrov::ChangePasswordSSPRCredential*>(tile.get()) != nullptr)
            kind = "reset";
        if (dynamic_cast<kestrov::RDPPasswordCredential*>(tile.get()) != nullptr) kind = "remote";
        if (dynamic_cast<kestrov::LoadSmartCardsCredential*>(tile.get()) != nullptr)
            kind = "placeholder";
        if (const auto* cardTile = dynamic_cast<kestrov::SmartCardCredential*>(tile.get())) {
            kind = "card";
            card = " " + nc::wideToUtf8(cardTile->card().readerName) + "/" +
                   nc::wideToUtf8(cardTile->card().containerName);
        }
        if (auto* biometric = dynamic_cast<kestrov::BiometricCredential*>(tile.get()))
            kind = biometric->getAuthMethod() == nc::kBiometricFingerprint
                       ? "fingerprint"
                       : "face";
        if (dynamic_cast<kestrov::ErrorCredential*>(tile.get()) != nullptr) kind = "error";
        const std::shared_ptr<kestrov::User> user = tile->getUser();
        return kind + (user ? " " + user->GetQualifiedName() : std::string()) + card;
    }
    // A tile's text of `field` as LogonUI reads it; "<none>" when it gives none.
    static std::string textOf(const std::shared_ptr<kestrov::Credential>& tile,
                              kestrov::FieldId field)
    {
        LPWSTR text = nullptr;
        if (FAILED(tile->GetStringValue(kestrov::toIndex(field), &text)) || text == nullptr)
            return "<none>";
        const std::string value = nc::wideToUtf8(std::u16string(text));
        CoTaskMemFree(text);
        return value;
    }

    std::vector<std::string> described()
    {
        std::vector<std::string> all;
        for (const auto& tile : tiles()) all.push_back(describe(tile));
        return all;
    }
    // The position of the first tile described so; -1 when none.
    std::int64_t find(const std::string& description)
    {
        const auto all = described();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == description) return static_cast<std::int64_t>(i);
        return -1;
    }

    // Tile `index` as LogonUI takes it (GetCredentialAt), advised and with its fields read; the
    // fixture keeps the driver, and with it LogonUI's reference, until the test ends.
    qvlogonui::TileDriver& take(DWORD index) { return held_.take(*provider_, index); }

    // LogonUI's last Release of the provider. The card monitor's threads end after their current
    // wait on the held clock, which is moved on until the destruction has returned.
    ULONG releaseProvider()
    {
        kestrov::Provider* provider = std::exchange(provider_, nullptr);
        if (provider == nullptr) return 0;
        auto releasing = std::async(std::launch::async, [provider] { return provider->Release(); });
        EXPECT_TRUE(advanceSteadyClockUntil([&] { return isReady(releasing); }, SECOND, 100));
        return releasing.get();
    }

    // Another provider as the class factory makes one; the caller holds its reference.
    static kestrov::Provider* create()
    {
        ICredentialProvider* made = nullptr;
        EXPECT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                    reinterpret_cast<void**>(&made)),
                  S_OK);
        return static_cast<kestrov::Provider*>(made);
    }

    // A test tile of `user` as the provider's whole list, advised by a driver the fixture keeps.
    qvlogonui::TileDriver& listTestTile(std::shared_ptr<kestrov::User> user)
    {
        auto [tile, hr] = kestrov::Credential::create<mfa::TestMfaTile>(
            CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
            std::move(user));
        EXPECT_EQ(hr, S_OK);
        provider_->setCredentialsForTest({tile});
        tile->AddRef();
        return held_.hold(static_cast<ICredentialProviderCredential2*>(tile.get()), "tile 0");
    }

    // Lets the refresh thread take a quiet turn, and replay what it held back, until `done`.
    static bool afterQuietTurns(const std::function<bool()>& done)
    {
        return eventually([&] {
            if (done()) return true;
            qvsim::advanceSteadyClock(3 * SECOND);
            std::this_thread::sleep_for(REACTION_TIME);
            return done();
        });
    }

    static constexpr UINT_PTR kContext = 0x5C;
    std::string demoSid_;
    qvlogonui::CallLog eventsLog_;
    qvlogonui::ProviderEventsSink events_{eventsLog_};
    qvlogonui::CallLog usersLog_;
    std::unique_ptr<qvlogonui::UserArray> users_;
    HeldTiles held_;
};

}  // namespace qvtest::smartcards
