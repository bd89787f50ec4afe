// The credential dialog's attempt on a password tile: the dialog never connects, so
// GetSerialization runs Connect itself with its texts in the dialog's status field, hands the
// dialog a packed credential in every case, and decides the bookkeeping by the second factor and
// the Windows password. The local account demo, push approval against the test identity server.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "credentials/password_credential.h"
#include "platform/wincred.h"
#include "runtime/exception.h"
#include "storage/preferences.h"
#include "tests/mfa/attempt_fixture.h"

namespace qvtest::mfa {
namespace {

constexpr char kDialogWindowsPassword[] = "Correct-Horse-7";
const nc::Capability kDemoPhone = capability("p1", "Demo phone", "push_accept");

// What the dialog finds in a packed credential.
struct Unpacked {
    std::u16string user;
    std::u16string domain;
    std::u16string password;
};

std::optional<Unpacked> unpack(std::vector<BYTE> block)
{
    DWORD userChars = 0, domainChars = 0, passwordChars = 0;
    CredUnPackAuthenticationBufferW(CRED_PACK_PROTECTED_CREDENTIALS, block.data(),
                                    static_cast<DWORD>(block.size()), nullptr, &userChars,
                                    nullptr, &domainChars, nullptr, &passwordChars);
    std::u16string user(userChars, u'\0'), domain(domainChars, u'\0'),
        password(passwordChars, u'\0');
    if (!CredUnPackAuthenticationBufferW(
            CRED_PACK_PROTECTED_CREDENTIALS, block.data(), static_cast<DWORD>(block.size()),
            reinterpret_cast<LPWSTR>(user.data()), &userChars,
            reinterpret_cast<LPWSTR>(domain.data()), &domainChars,
            reinterpret_cast<LPWSTR>(password.data()), &passwordChars))
        return std::nullopt;
    const auto trimmed = [](std::u16string text) {
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        return text;
    };
    return Unpacked{trimmed(user), trimmed(domain), trimmed(password)};
}

// How one dialog attempt goes: the password demo typed, the phone's answer, and what follows.
struct DialogCase {
    const char* name;
    std::string typedPassword;
    std::string phoneAnswer;
    bool succeeds;                       // the success bookkeeping runs
    bool packsTypedPassword;             // else a random password
    std::vector<nlohmann::json> results;  // what the server hears
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class MfaDialogAttempt : public MfaAttempt, public ::testing::WithParamInterface<DialogCase> {
protected:
    void TearDown() override
    {
        if (dialogDriver_) {
            if (!dialogDriver_->finish().released) dialogDriver_->release();
            const auto report = dialogDriver_->finish();
            EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems());
            dialogDriver_.reset();
        }
        MfaAttempt::TearDown();
    }

    // A password tile of the dialog for `user`, selected and laid out.
    kestrov::PasswordCredential& selectDialogTile(std::shared_ptr<kestrov::User> user)
    {
        auto [tile, hr] = kestrov::Credential::create<kestrov::PasswordCredential>(
            CPUS_CREDUI, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_),
            std::move(user));
        EXPECT_EQ(hr, S_OK);
        tile->AddRef();
        dialogTile_ = tile.get();
        dialogDriver_ = std::make_unique<qvlogonui::TileDriver>(
            static_cast<ICredentialProviderCredential2*>(tile.get()), tileFieldDescriptors(),
            !kestrov::util::IsLowerThanWindows8());
        EXPECT_EQ(dialogDriver_->advise(), S_OK);
        EXPECT_EQ(dialogDriver_->select(), S_OK);
        EXPECT_TRUE(eventually([&] { return !dialogTile_->hasPendingBackgroundTask(); }));
        return *dialogTile_;
    }

    // The texts the tile put into the dialog's status field (1), from record `from` on, each
    // once however often it was written in a row.
    std::vector<std::string> dialogStatusTexts(std::size_t from) const
    {
        std::vector<std::string> texts;
        const auto records = dialogDriver_->log().records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].direction == qvlogonui::CallDirection::ToHost &&
                records[i].method == "SetFieldString" &&
                records[i].fieldId == toIndex(FieldId::CredUIStatus) &&
                (texts.empty() || texts.back() != records[i].arguments))
                texts.push_back(records[i].arguments);
        return texts;
    }

    static std::string lastAuthenticatedSid()
    {
        try {
            return nc::Preferences().GetLastAuthenticatedUserSid();
        } catch (const nc::Exception&) {
            return {};  // nobody signed in yet
        }
    }

    kestrov::PasswordCredential* dialogTile_ = nullptr;
    std::unique_ptr<qvlogonui::TileDriver> dialogDriver_;
};

TEST_P(MfaDialogAttempt, TheDialogGetsACredentialAndTheBookkeepingFollowsTheOutcome)
{
    const DialogCase& c = GetParam();
    qvtestidp::UserConfig& demo = otherUsers_["demo"];
    demo.factors = {R"({"id":"p1","value":"Demo phone","capabilities":["push_accept"]})"};
    demo.approvalScript = {c.phoneAnswer};
    auto user = localDemo({kDemoPhone}, kDialogWindowsPassword);
    const std::string demoSid = user->sid;
    // As the other-user tile leaves it: the user holds the typed password.
    const std::u16string typed(c.typedPassword.begin(), c.typedPassword.end());
    user->SetPassword(nc::SecureWString(typed.data(), typed.size()));
    installWithProvider({{"version", "v2"}});
    selectDialogTile(user);

    // The dialog has no Connect to call.
    EXPECT_EQ(dialogDriver_->connect(nullptr), E_NOINTERFACE);
    const std::size_t from = dialogDriver_->log().records().size();
    qvsim::clearLogonAttempts();

    const qvlogonui::SerializationAnswer answer = dialogDriver_->getSerialization();
    // Connect's texts, then, after a failure, those of the tile starting over.
    const std::vector<std::string> connectTexts{
        "\"Connecting...\"", "\"\U0001F4F1 Please approve the login notification on Demo phone\""};
    const auto texts = dialogStatusTexts(from);
    ASSERT_GE(texts.size(), connectTexts.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2), connectTexts);
    if (c.succeeds) {
        EXPECT_EQ(texts, connectTexts);
    }
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(answer.icon, CPSI_SUCCESS);
    ASSERT_TRUE(answer.blockHandedOut);
    const auto packed = unpack(answer.block);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->user, u"demo");
    EXPECT_EQ(packed->domain, u".");
    if (c.packsTypedPassword) {
        EXPECT_EQ(packed->password, typed);
    } else {
        EXPECT_EQ(packed->password.size(), 25u);
        EXPECT_NE(packed->password, typed);
        for (const char16_t unit : packed->password) {
            EXPECT_GE(unit, 33);
            EXPECT_LE(unit, 126);
        }
    }

    EXPECT_EQ(loginResults(), c.results);
    // The Windows password is checked only after an accepted second factor.
    const auto logons = qvsim::logonAttempts();
    if (c.phoneAnswer == "ACCEPTED") {
        ASSERT_EQ(logons.size(), 1u);
        EXPECT_EQ(logons[0].userName, "demo");
        EXPECT_EQ(logons[0].succeeded, c.succeeds);
    } else {
        EXPECT_TRUE(logons.empty());
    }
    if (c.succeeds) {
        EXPECT_EQ(lastAuthenticatedSid(), demoSid);
        EXPECT_FALSE(user->GetPassword().empty());
    } else {
        EXPECT_EQ(lastAuthenticatedSid(), "");
        // The failure drops the typed password and starts over: field 12 asks for it again.
        EXPECT_TRUE(user->GetPassword().empty());
        EXPECT_EQ(dialogDriver_->shown(toIndex(FieldId::Password)).state,
                  CPFS_DISPLAY_IN_SELECTED_TILE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, MfaDialogAttempt,
    ::testing::Values(
        DialogCase{"Approved", kDialogWindowsPassword, "ACCEPTED", true, true,
                   {{{"authenticated", "success"}, {"authregmethod", "PUSHACCEPT"},
                     {"user_id", "demo"}}}},
        DialogCase{"WrongWindowsPassword", "Wrong-Horse-8", "ACCEPTED", false, true, {}},
        DialogCase{"Refused", kDialogWindowsPassword, "DENIED", false, false,
                   {{{"authenticated", "cancelled"}, {"authregmethod", "PUSHACCEPT"},
                     {"user_id", "demo"}}}}),
    [](const ::testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// A refused second factor in the dialog whose attempt a deselection on the dialog's other thread
// replaced while the server heard of the refusal: the refusal's end is the new attempt's to make,
// so the overtaken call hands the dialog nothing (the packed block wiped and freed), selects
// nothing and draws nothing.
TEST_F(MfaDialogAttempt, ARefusalThatADeselectionOvertookSelectsAndDrawsNothing)
{
    qvtestidp::UserConfig& demo = otherUsers_["demo"];
    demo.factors = {R"({"id":"p1","value":"Demo phone","capabilities":["push_accept"]})"};
    demo.approvalScript = {"DENIED"};
    auto user = localDemo({kDemoPhone}, kDialogWindowsPassword);
    const std::u16string typed(kDialogWindowsPassword,
                               kDialogWindowsPassword + sizeof kDialogWindowsPassword - 1);
    user->SetPassword(nc::SecureWString(typed.data(), typed.size()));
    installWithProvider({{"version", "v2"}});
    selectDialogTile(user);
    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Authenticated, flow::heldBy(held), 1);

    auto serializing =
        std::async(std::launch::async, [&] { return dialogDriver_->getSerialization(); });
    ASSERT_TRUE(held->holds(1)) << "the refusal never reached the server";
    ASSERT_EQ(dialogDriver_->deselect(), S_OK);
    const std::size_t from = dialogDriver_->log().records().size();
    held->open();
    ASSERT_EQ(serializing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const qvlogonui::SerializationAnswer answer = serializing.get();

    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut);
    std::vector<std::string> drawn;
    const auto records = dialogDriver_->log().records();
    for (std::size_t i = from; i < records.size(); ++i)
        if (records[i].direction == qvlogonui::CallDirection::ToHost)
            drawn.push_back(records[i].method + " " + records[i].arguments);
    EXPECT_TRUE(drawn.empty()) << "the overtaken call drew: " << ::testing::PrintToString(drawn);
    EXPECT_FALSE(dialogTile_->hasPendingBackgroundTask()) << "the overtaken call selected the tile";
    EXPECT_EQ(loginResults(),
              (std::vector<nlohmann::json>{{{"authenticated", "cancelled"},
                                            {"authregmethod", "PUSHACCEPT"},
                                            {"user_id", "demo"}}}));
}

// The dialog runs Connect itself, so nothing LogonUI leaves out protects it: a refused or
// redirected user gets no credential there either, and Windows is never asked about the password.
class MfaDialogRefusal : public MfaDialogAttempt {};

TEST_F(MfaDialogRefusal, ARefusedOrRedirectedUserGetsNoCredential)
{
    installWithProvider({{"version", "v2"}});
    for (const auto& [action, text] :
         {std::pair{nc::LoginFlow::kReject, "Access is denied.\r\n"},
          std::pair{nc::LoginFlow::kRedirect, "Additional information required.\r\n"}}) {
        SCOPED_TRACE(text);
        auto user = localDemo({kDemoPhone}, kDialogWindowsPassword);
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            action, {}, "", nc::LoginFlow::kAdaptive, 10, false));
        user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
        selectDialogTile(user);
        qvsim::clearLogonAttempts();

        const qvlogonui::SerializationAnswer answer = dialogDriver_->getSerialization();
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
        EXPECT_EQ(answer.icon, CPSI_ERROR);
        EXPECT_TRUE(answer.statusText && answer.statusText->rfind(text, 0) == 0)
            << answer.statusText.value_or("(none)");
        EXPECT_FALSE(answer.blockHandedOut);
        EXPECT_TRUE(qvsim::logonAttempts().empty());
        EXPECT_EQ(lastAuthenticatedSid(), "");
        for (const auto& result : loginResults())
            EXPECT_NE(result.value("authenticated", ""), "success") << result.dump();

        dialogDriver_->release();
        EXPECT_TRUE(dialogDriver_->finish().clean())
            << ::testing::PrintToString(dialogDriver_->finish().problems());
        dialogDriver_.reset();
    }
}

}  // namespace
}  // namespace qvtest::mfa
