// The password tile on the multi-factor tile's machine (CORP\alice, the test identity server on
// loopback, a provider made by the module's own class), selected and laid out through the LogonUI
// stand-in's tile driver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "credentials/password_credential.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "platform/ole32.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/text_conversion.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/mfa/layout_screens.h"
#include "tools/logonui/call_log.h"

namespace qvtest::mfa {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

inline const std::string kUsePasswordAlert =
    kLightBulb + "Please use your password to enable Quorvane Authentication";
inline const std::u16string kStoredPassword = u"St0red-Pa55";
inline const std::string kNoUnlockLine =
    "Password bypass interval won't be validated because we are not on a unlock scenario or the "
    "session was invalidated. No special action was taken.";
inline const std::string kWithinLine =
    "User is within the valid password bypass time interval. User can login using only the MFA.";

inline nc::SecureWString wide(const std::u16string& text)
{
    return nc::SecureWString(text.data(), text.size());
}

// What ReportResult answered.
struct Reported {
    HRESULT hr;
    std::string text;
    CREDENTIAL_PROVIDER_STATUS_ICON icon;
};

// ReportResult as LogonUI calls it, the status text freed as LogonUI frees it.
inline Reported report(kestrov::Credential& tile, NTSTATUS status, NTSTATUS substatus)
{
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_WARNING;
    const HRESULT hr = tile.ReportResult(status, substatus, &text, &icon);
    Reported reported{hr, text != nullptr ? nc::wideToUtf8(text) : "", icon};
    CoTaskMemFree(text);
    return reported;
}

// The first line of a status text (a configured custom error message may follow).
inline std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// The password tile with the multi-factor tile's validated flag open to the test.
class OpenPasswordTile : public kestrov::PasswordCredential {
public:
    using PasswordCredential::PasswordCredential;
    bool validated() const { return _attempt()->isValidated(); }
    void markValidated() { _attempt()->markValidated(); }
};

class PasswordTileTest : public MfaLayoutTest {
protected:
    void TearDown() override
    {
        for (const auto& driver : passwordDrivers_) {
            if (!driver->finish().released) driver->release();
            const auto report = driver->finish();
            EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems());
        }
        passwordDrivers_.clear();
        MfaLayoutTest::TearDown();
    }

    // A password tile (of class Tile) for `user` on the provider, made by the credential
    // factory, with its driver; selected (advised first) and laid out by its load.
    template <typename Tile = OpenPasswordTile>
    Tile& selectPasswordTile(std::shared_ptr<kestrov::User> user,
                             CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
    {
        auto [tile, hr] = kestrov::Credential::create<Tile>(
            cpus, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_), std::move(user));
        EXPECT_EQ(hr, S_OK);
        tile->AddRef();
        passwordTile_ = tile.get();
        passwordDrivers_.push_back(std::make_unique<qvlogonui::TileDriver>(
            static_cast<ICredentialProviderCredential2*>(tile.get()), tileFieldDescriptors(),
            !kestrov::util::IsLowerThanWindows8()));
        EXPECT_EQ(passwordDriver().advise(), S_OK);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(eventually([&] { return !passwordTile_->hasPendingBackgroundTask(); }));
        return *tile;
    }

    // A driver for any tile, kept until the test ends; it holds a reference of its own.
    qvlogonui::TileDriver& drive(kestrov::Credential& tile)
    {
        tile.AddRef();
        passwordDrivers_.push_back(std::make_unique<qvlogonui::TileDriver>(
            static_cast<ICredentialProviderCredential2*>(&tile), tileFieldDescriptors(),
            !kestrov::util::IsLowerThanWindows8()));
        return *passwordDrivers_.back();
    }

    qvlogonui::TileDriver& passwordDriver() { return *passwordDrivers_.back(); }
    qvlogonui::FieldView field(FieldId id) { return passwordDriver().shown(toIndex(id)); }
    // Whether the tile told LogonUI to put Submit next to field 12 (a second-factor layout moves
    // it on afterwards).
    bool submitPlacedBesidePassword()
    {
        for (const auto& record : passwordDriver().log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldSubmitButton" &&
                record.fieldId == toIndex(FieldId::Submit) &&
                record.arguments.find(qvlogonui::adjacentFieldText(toIndex(FieldId::Password))) !=
                    std::string::npos)
                return true;
        return false;
    }
    bool passwordShown() { return field(FieldId::Password).state == CPFS_DISPLAY_IN_SELECTED_TILE; }
    // A GetSerialization that finished nothing and said nothing: no block, no text, no icon.
    static void expectNothingHandedOutOrSaid(const qvlogonui::SerializationAnswer& answer)
    {
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_FALSE(answer.statusText.has_value()) << *answer.statusText;
        EXPECT_EQ(answer.icon, CPSI_NONE);
        EXPECT_FALSE(answer.blockHandedOut);
    }
    // The calls the tile made into LogonUI's sink from record `from` of the latest driver's log
    // on (COM's own reference calls left out): what it drew since.
    std::vector<std::string> drawnSince(std::size_t from)
    {
        std::vector<std::string> drawn;
        const auto records = passwordDriver().log().records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].direction == qvlogonui::CallDirection::ToHost &&
                records[i].method != "QueryInterface" && records[i].method != "AddRef" &&
                records[i].method != "Release")
                drawn.push_back(records[i].method + " " + records[i].arguments);
        return drawn;
    }
    std::string textOf(FieldId id) { return field(id).text.value_or(""); }
    bool isShown(FieldId id) { return field(id).state == CPFS_DISPLAY_IN_SELECTED_TILE; }
    // The field LogonUI was last told to focus, or -1.
    int focusedField()
    {
        int focused = -1;
        for (const auto& record : passwordDriver().log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldInteractiveState" && record.fieldId &&
                record.arguments.find("CPFIS_FOCUSED") != std::string::npos)
                focused = static_cast<int>(*record.fieldId);
        return focused;
    }

    static std::shared_ptr<kestrov::User> aliceAskedForSecondFactor()
    {
        return aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")});
    }
    // Gives `user` the status alice's second factor has.
    static void askForSecondFactor(kestrov::User& user)
    {
        user.setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            kAskForSecondFactor, {capability("s1", "+15551234567", "sms")}, "",
            nc::LoginFlow::kCapabilities, 10, false));
    }

    // Alice logged on with her typed password and a second factor just now; with
    // `storePassword` that password is stored protected for her SID.
    static void aliceLoggedOnWithPassword(bool storePassword = true)
    {
        nc::Interval::UpdatePasswordLoginInterval(*alice());
        if (storePassword) kestrov::ncryptutil::StoreUserBiometricSecret(flow::kAliceSid,
                                                                         wide(kStoredPassword));
    }
    // Whether alice's password is still kept protected on the machine.
    static bool storedPasswordKept()
    {
        try {
            return !kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid).empty();
        } catch (const nc::Exception& e) {
            if (e.getCode() == nc::err::QV_ENOTFOUND) return false;
            throw;
        }
    }

    void expectTypedPasswordAsked(OpenPasswordTile& tile, kestrov::User& user)
    {
        EXPECT_TRUE(passwordShown());
        EXPECT_TRUE(submitPlacedBesidePassword());
        EXPECT_TRUE(user.GetPassword().empty()) << "nothing taken from storage";
        EXPECT_FALSE(tile.isStoredPasswordReused());
        EXPECT_TRUE(tile._hasUserPassword());
        EXPECT_FALSE(tile._isFirstFactorCompleted());
    }

    OpenPasswordTile* passwordTile_ = nullptr;

private:
    std::vector<std::unique_ptr<qvlogonui::TileDriver>> passwordDrivers_;
};

}  // namespace qvtest::mfa
