// LogonUI's calls of an attempt held inside the tile (Connect and GetSerialization in the
// validator, ReportResult before its booking) while LogonUI's thread deselects, resets, selects
// again or changes the tile's user: the call ends on the attempt it started with, nothing it used
// is freed under it, and no logon or booking goes to an account other than the one the logon was
// handed out for. A GetSerialization waiting for the identity server's answer to its second
// factor's request ends with the deselection, without that answer. Built under ThreadSanitizer
// too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "oath/oath.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "platform/sim/machine.h"
#include "platform/sim/seams.h"
#include "platform/sim/wininet.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "storage/preferences.h"
#include "tests/mfa/attempt_fixture.h"
#include "tests/mfa/input_attempt_fixture.h"
#include "tests/runtime/tile_lock_observer.h"
#include "validators/empty_validator.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;

const nc::Capability kPush = capability("p1", "Demo phone", "push_accept");
constexpr char kBobSid[] = "S-1-5-21-1004336348-1177238915-682003330-2201";

// What the test sees of a held validator, which the tile alone keeps alive: a validator the
// tile drops while a call runs in it is freed under that call.
struct HeldProbe {
    std::atomic<int> entered{0};
    std::atomic<bool> cancelled{false};
};

// A second factor held inside its `holdAt`-th Validate (none: 0) until the test lets it go:
// answers Ready on the first step (the approval Connect waits for) and Done after it (the
// serialization's check).
class HeldValidator final : public nc::EmptyValidator {
public:
    HeldValidator(std::shared_ptr<kestrov::User> user, std::shared_ptr<flow::Gate> gate, int holdAt,
                  std::shared_ptr<HeldProbe> probe)
        : EmptyValidator(std::move(user)), gate_(std::move(gate)), holdAt_(holdAt),
          probe_(std::move(probe))
    {
    }
    int Validate() override
    {
        if (++probe_->entered == holdAt_) gate_->wait();
        if (GetStep() == Initial) {
            SetStep(CheckAcceptFinished);
            return Ready;
        }
        return Done;
    }
    void Cancel() override
    {
        probe_->cancelled = true;
        EmptyValidator::Cancel();
    }

private:
    std::shared_ptr<flow::Gate> gate_;
    const int holdAt_;
    std::shared_ptr<HeldProbe> probe_;
};

enum class HeldCall { Connect, GetSerialization, ReportResult };

struct OvertakenCallCase {
    const char* name;
    HeldCall call;
    // What LogonUI's thread does while the call is held; none for the control rows.
    std::function<void(TestMfaTile&, qvlogonui::TileDriver&)> meanwhile;
};
void PrintTo(const OvertakenCallCase& c, std::ostream* os) { *os << c.name; }

void deselect(TestMfaTile&, qvlogonui::TileDriver& driver) { EXPECT_EQ(driver.deselect(), S_OK); }
void reset(TestMfaTile& t, qvlogonui::TileDriver&) { EXPECT_EQ(t._resetCredential(), S_OK); }
void selectAgain(TestMfaTile&, qvlogonui::TileDriver& driver)
{
    EXPECT_EQ(driver.deselect(), S_OK);
    EXPECT_EQ(driver.select(), S_OK);
}
// Another account identified or typed: the tile's user changes.
void anotherUser(TestMfaTile& t, qvlogonui::TileDriver&)
{
    t.setUser(std::make_shared<kestrov::User>("bob", "CORP", kBobSid));
}
// The "Cancel" link of a tile for anyone: the user dropped, the tile reset.
void cancel(TestMfaTile& t, qvlogonui::TileDriver&)
{
    t.setUser(nullptr);
    EXPECT_EQ(t._resetCredential(), S_OK);
}

class MfaOvertakenCall : public MfaAttempt,
                         public ::testing::WithParamInterface<OvertakenCallCase> {
protected:
    // The bodies of the login results the server took, as "user:result".
    std::vector<std::string> bookedResults() const
    {
        std::vector<std::string> booked;
        for (const auto& body : loginResults())
            booked.push_back(body.value("user_id", "") + ":" + body.value("authenticated", ""));
        return booked;
    }
    // The last authenticated user's SID the machine's preferences hold; empty without one.
    static std::string lastUserSid()
    {
        try {
            return nc::Preferences().GetLastAuthenticatedUserSid();
        } catch (const nc::Exception&) {
            return {};
        }
    }
};

TEST_P(MfaOvertakenCall, TheCallEndsOnItsOwnAttemptAndBooksOnlyWhatItHandedOut)
{
    const OvertakenCallCase& c = GetParam();
    auto user = selectAlicesPushTile({{"version", "v2"}, {"mfa_bypass_interval", 60}});
    TestMfaTile& t = tile();
    qvlogonui::TileDriver& logonUI = driver();
    const auto held = gate();
    const int holdAt = c.call == HeldCall::Connect ? 1 : c.call == HeldCall::GetSerialization ? 2 : 0;
    const auto probe = std::make_shared<HeldProbe>();
    t.setValidator(std::make_shared<HeldValidator>(user, held, holdAt, probe));
    std::atomic<bool> inBooking{false};
    if (c.call == HeldCall::ReportResult)
        t.beforeSuccessBooked = [&] {
            inBooking = true;
            held->wait();
        };

    // LogonUI's attempt on a thread of its own: Connect, GetSerialization, the LSA, ReportResult.
    StatusSink status;
    std::atomic<bool> handedOut{false};
    auto attempt = std::async(std::launch::async, [&] {
        EXPECT_EQ(logonUI.connect(&status), S_OK);
        const qvlogonui::SerializationAnswer answer = logonUI.getSerialization();
        handedOut = answer.blockHandedOut;
        LPWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        // LogonUI reports what Windows made of the logon, or a success nobody earned.
        const NTSTATUS result = answer.blockHandedOut ? lsaStatus(answer) : 0;
        EXPECT_EQ(t.ReportResult(result, 0, &text, &icon), S_OK);
        CoTaskMemFree(text);
        return answer;
    });

    // Held where the case says: in the validator (Connect's wait or the serialization's
    // check), or before the booking.
    ASSERT_TRUE(held->holds(1)) << "the call never reached its seam";
    EXPECT_EQ(probe->entered.load(), holdAt == 0 ? 2 : holdAt);
    EXPECT_EQ(inBooking.load(), c.call == HeldCall::ReportResult);
    if (c.meanwhile) c.meanwhile(t, logonUI);
    held->open();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the attempt never ended";
    const qvlogonui::SerializationAnswer answer = attempt.get();

    const bool overtakenBeforeHandOut = c.meanwhile && c.call != HeldCall::ReportResult;
    if (overtakenBeforeHandOut) {
        EXPECT_FALSE(handedOut.load()) << "a logon for an attempt that was replaced";
        EXPECT_NE(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_TRUE(probe->cancelled.load()) << "the replaced attempt's validator goes on";
        // The new attempt's own end may tell the server it was cancelled; no success.
        const std::vector<std::string> booked = bookedResults();
        EXPECT_TRUE(std::none_of(booked.begin(), booked.end(),
                                 [](const std::string& b) { return b.ends_with(":success"); }))
            << ::testing::PrintToString(booked);
        EXPECT_FALSE(nc::Interval::IsWithinValidMFABypassInterval(*alice()));
        EXPECT_NE(lastUserSid(), flow::kAliceSid);
    } else {
        // The logon handed out for alice is booked for alice, whatever the tile shows by now.
        EXPECT_TRUE(handedOut.load());
        EXPECT_EQ(bookedResults(), std::vector<std::string>{"alice:success"});
        EXPECT_TRUE(nc::Interval::IsWithinValidMFABypassInterval(*alice()));
        EXPECT_EQ(lastUserSid(), flow::kAliceSid);
    }
    EXPECT_FALSE(nc::Interval::IsWithinValidMFABypassInterval(
        kestrov::User("bob", "CORP", kBobSid)));
    EXPECT_NE(lastUserSid(), kBobSid);
}

std::vector<OvertakenCallCase> overtakenCallCases()
{
    std::vector<OvertakenCallCase> cases;
    const struct {
        const char* name;
        void (*action)(TestMfaTile&, qvlogonui::TileDriver&);
    } actions[] = {{"nothing", nullptr},          {"the deselection", deselect},
                   {"a reset", reset},            {"the selection again", selectAgain},
                   {"another user", anotherUser}, {"Cancel", cancel}};
    const struct {
        const char* name;
        HeldCall call;
    } calls[] = {{"Connect", HeldCall::Connect},
                 {"GetSerialization", HeldCall::GetSerialization},
                 {"ReportResult", HeldCall::ReportResult}};
    static std::vector<std::string> names;
    names.reserve(std::size(actions) * std::size(calls));
    for (const auto& call : calls)
        for (const auto& action : actions) {
            names.push_back(std::string(call.name) + " held, " + action.name);
            OvertakenCallCase c{names.back().c_str(), call.call, {}};
            if (action.action != nullptr) c.meanwhile = action.action;
            cases.push_back(std::move(c));
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, MfaOvertakenCall, ::testing::ValuesIn(overtakenCallCases()),
                         caseName<OvertakenCallCase>);

// Windows' refusal of alice's logon arrives, and before it decides what it draws LogonUI's thread
// selects the tile anew and the user types a password into field 12. The refusal is the old
// attempt's: the new selection shows no text, is not reset, and keeps what was typed.
TEST_F(MfaAttempt, ASelectionMadeBeforeARefusalDrawsKeepsItsScreenAndPassword)
{
    auto user = selectAlicesPushTile({{"version", "v2"}});
    TestMfaTile& t = tile();
    qvlogonui::TileDriver& logonUI = driver();
    const auto held = gate();
    t.setValidator(std::make_shared<HeldValidator>(user, held, 0, std::make_shared<HeldProbe>()));
    t.beforeResultDrawn = [&] { held->wait(); };

    StatusSink status;
    auto attempt = std::async(std::launch::async, [&] {
        EXPECT_EQ(logonUI.connect(&status), S_OK);
        const qvlogonui::SerializationAnswer answer = logonUI.getSerialization();
        EXPECT_TRUE(answer.blockHandedOut);
        LPWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        EXPECT_EQ(t.ReportResult(STATUS_LOGON_FAILURE, 0, &text, &icon), S_OK);
        const std::string shown = text != nullptr ? nc::wideToUtf8(text) : std::string();
        CoTaskMemFree(text);
        return shown;
    });
    ASSERT_TRUE(held->holds(1)) << "the refusal never reached its seam";
    selectAgain(t, logonUI);
    const std::u16string typed = u"Typed-Anew-8";
    ASSERT_EQ(t.SetStringValue(toIndex(kestrov::FieldId::Password),
                               reinterpret_cast<LPCWSTR>(typed.c_str())),
              S_OK);
    held->open();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the result never ended";
    EXPECT_EQ(attempt.get(), "") << "the refusal's text on the new selection";
    LPWSTR kept = nullptr;
    ASSERT_EQ(t.GetStringValue(toIndex(kestrov::FieldId::Password), &kept), S_OK);
    EXPECT_EQ(nc::wideToUtf8(kept), "Typed-Anew-8") << "the new selection was reset";
    CoTaskMemFree(kept);
}

// A second factor whose serialization check aborts the attempt (after Connect's approval).
class AbortingValidator final : public nc::EmptyValidator {
public:
    using EmptyValidator::EmptyValidator;
    int Validate() override
    {
        if (GetStep() == Initial) {
            SetStep(CheckAcceptFinished);
            return Ready;
        }
        throw nc::AbortLoginException(nc::err::LOGON_CANCELLED, "The test aborts the attempt.");
    }
};

// LogonUI's other thread, while the server holds `held`: a deselection of the tile and a read of
// its methods list must both answer S_OK within 5 s, before the server is let go. `waitedFor`
// names what the server holds, for the failure.
void expectTheOtherThreadAnswersAtOnce(TestMfaTile& t, qvlogonui::TileDriver& logonUI,
                                       flow::Gate& held, const std::string& waitedFor)
{
    auto otherThread = std::async(std::launch::async, [&t, &logonUI] {
        const HRESULT deselected = logonUI.deselect();
        DWORD count = 0;
        DWORD selected = 0;
        const HRESULT listed = t.GetComboBoxValueCount(
            toIndex(kestrov::FieldId::SecondFactorMethods), &count, &selected);
        return std::pair{deselected, listed};
    });
    const bool atOnce = otherThread.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.open();
    EXPECT_TRUE(atOnce) << "LogonUI's calls waited for the server's answer to " << waitedFor;
    EXPECT_EQ(otherThread.get(), (std::pair{S_OK, S_OK}));
}

// An aborted attempt tells the server once the serialization has let go of the tile's locks:
// while the server holds its answer, LogonUI's other thread deselects the tile and reads its
// methods list at once.
TEST_F(MfaAttempt, TheAbortsNotificationWaitsForTheServerWithoutATileLock)
{
    auto user = selectAlicesPushTile({{"version", "v2"}});
    TestMfaTile& t = tile();
    qvlogonui::TileDriver& logonUI = driver();
    t.setValidator(std::make_shared<AbortingValidator>(user));
    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Authenticated, flow::heldBy(held), 1);

    StatusSink status;
    ASSERT_EQ(logonUI.connect(&status), S_OK);
    auto serializing = std::async(std::launch::async, [&] { return logonUI.getSerialization(); });
    ASSERT_TRUE(held->holds(1)) << "the abort never reached the server";

    expectTheOtherThreadAnswersAtOnce(t, logonUI, *held, "the abort");
    ASSERT_EQ(serializing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(serializing.get().response, CPGSR_NO_CREDENTIAL_FINISHED);
    std::vector<std::string> booked;
    for (const auto& body : loginResults())
        booked.push_back(body.value("user_id", "") + ":" + body.value("authenticated", ""));
    EXPECT_EQ(booked, std::vector<std::string>{"alice:cancelled"});
}

// GetSerialization waiting for the server's answer to its second factor's request (the sending of
// a code, or the check of what the user typed) while LogonUI's other thread deselects the tile:
// the deselection cancels the attempt's validator, whose request is given up at once, so the
// serialization ends without the server's answer, through either HTTP client. It hands out
// nothing and shows nothing (the tile is the new attempt's), and the replaced attempt sends
// nothing more.
enum class BeforeTheSubmit { Nothing, DeliveredCode, AuthenticatorCode, Pin, YubiKeyCode, Answers };

struct HeldRequestCase {
    const char* name;
    std::vector<nc::Capability> methods;
    qvtestidp::Endpoint held;
    BeforeTheSubmit before;
    bool storeSeeds = false;
};
void PrintTo(const HeldRequestCase& c, std::ostream* os) { *os << c.name; }

class MfaSerializationHeldAtTheServer
    : public MfaInputAttempt,
      public ::testing::WithParamInterface<std::tuple<HeldRequestCase, bool>> {
protected:
    static constexpr char kSeed[] = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    // The machine's time, held in the middle of a 30-second step so that a code stays the same.
    static constexpr std::int64_t kSeconds = 1'900'000'005;

    // What alice did before the Submit whose GetSerialization the server holds, that Submit's
    // Connect included.
    void prepare(BeforeTheSubmit before)
    {
        switch (before) {
        case BeforeTheSubmit::Nothing:
            break;
        case BeforeTheSubmit::DeliveredCode: {
            submit();
            expectNotFinished(driver().getSerialization());
            const std::optional<std::string> code = server_->deliveredPasscode("alice");
            ASSERT_TRUE(code.has_value());
            typeInto(FieldId::Otp, std::u16string(code->begin(), code->end()));
            break;
        }
        case BeforeTheSubmit::AuthenticatorCode: {
            nc::SecureBuffer code;
            ASSERT_EQ(nc::oath::GenerateOTP(kSeed, 6, kSeconds / 30, &code), 0);
            typeInto(FieldId::Otp, std::u16string(code.c_str(), code.c_str() + code.size()));
            break;
        }
        case BeforeTheSubmit::Pin:
            typeInto(FieldId::Otp, u"2468");
            break;
        case BeforeTheSubmit::YubiKeyCode:
            typeInto(FieldId::Otp, u"cccccbhkevrtnjtu");
            break;
        case BeforeTheSubmit::Answers:
            typeInto(FieldId::KbAnswer3, u"Rex");
            typeInto(FieldId::KbAnswer2, u"Beetle");
            break;
        }
        EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});
    }
};

TEST_P(MfaSerializationHeldAtTheServer, ADeselectionEndsTheSerializationAtOnceHandingOutNothing)
{
    const HeldRequestCase& c = std::get<0>(GetParam());
    const bool legacy = std::get<1>(GetParam());
    alice_.password = "Correct-Horse-7";
    alice_.oath["o1"] = qvtestidp::OathSeed{kSeed};
    alice_.pin = "2468";
    alice_.yubikeyCodes = {"cccccbhkevrtnjtu"};
    alice_.kba = {{"q1", "Rex"}, {"q2", "Beetle"}};
    qvsim::setSystemTime(kSeconds * 10'000'000);
    // The WinINet client trusts what the stand-in's trust anchors hold, not the configured CA.
    qvsim::setWinInetCaFile(TestPki::shared().ca().certPath);
    selectWith(c.methods, {{"legacy_http_communication", legacy}, {"store_seeds", c.storeSeeds}});
    prepare(c.before);
    if (HasFatalFailure()) return;
    qvlogonui::TileDriver& logonUI = driver();
    const auto held = gate();
    server_->setEndpointScript(c.held, flow::heldBy(held), 1);

    auto serializing = std::async(std::launch::async, [&] { return logonUI.getSerialization(); });
    if (!held->holds(1)) {
        held->open();
        FAIL() << "the second factor's request never reached the server";
    }
    auto otherThread = std::async(std::launch::async, [&] { return logonUI.deselect(); });
    const bool deselected =
        otherThread.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool givenUp = serializing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held->open();
    EXPECT_TRUE(deselected) << "the deselection waited for the server's answer";
    EXPECT_TRUE(givenUp) << "GetSerialization of the replaced attempt waits for the server";
    EXPECT_EQ(otherThread.get(), S_OK);
    const qvlogonui::SerializationAnswer answer = serializing.get();
    EXPECT_EQ(answer.result, S_OK);
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut);
    EXPECT_FALSE(answer.statusText.has_value()) << answer.statusText.value_or("");
    // The server records the held request once its script has answered.
    EXPECT_TRUE(eventually([&] { return requestsTo(c.held) >= 1; }));
    EXPECT_EQ(requestsTo(c.held), 1u) << "the replaced attempt went on asking the server";
    for (const auto& body : loginResults())
        EXPECT_NE(body.value("authenticated", ""), "success");
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MfaSerializationHeldAtTheServer,
    ::testing::Combine(
        ::testing::Values(
            HeldRequestCase{"CodeSentByEmail",
                            {capability("e1", "alice@corp.example.com", "email")},
                            qvtestidp::Endpoint::DeliverPasscode, BeforeTheSubmit::Nothing},
            HeldRequestCase{"SmsCodeChecked",
                            {capability("s1", "+15551234567", "sms")},
                            qvtestidp::Endpoint::ValidatePasscode, BeforeTheSubmit::DeliveredCode},
            HeldRequestCase{"AuthenticatorCodeChecked",
                            {capability("o1", "Authenticator", "oath", "totp")},
                            qvtestidp::Endpoint::ValidateOath, BeforeTheSubmit::AuthenticatorCode},
            HeldRequestCase{"AuthenticatorCodeWithItsSeedFetched",
                            {capability("o1", "Authenticator", "oath", "totp")},
                            qvtestidp::Endpoint::RetrieveSeed, BeforeTheSubmit::AuthenticatorCode,
                            true},
            HeldRequestCase{"Pin", {capability("n1", "PIN", "pin")},
                            qvtestidp::Endpoint::ValidatePin, BeforeTheSubmit::Pin},
            HeldRequestCase{"YubiKeyCode", {capability("y1", "Key", "yubikey")},
                            qvtestidp::Endpoint::ValidateYubikey, BeforeTheSubmit::YubiKeyCode},
            HeldRequestCase{"SecurityAnswers",
                            {capability("q1", "First pet?", "kbq"),
                             capability("q2", "First car?", "kbq")},
                            qvtestidp::Endpoint::ValidateKba, BeforeTheSubmit::Answers}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<HeldRequestCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "WinINet" : "Asynchronous");
    });

// A tile selected anew after its layout was loaded lays itself out on LogonUI's thread. Once the
// cached online answer was dropped, the answer that layout needs waits for the probe: it is asked
// before the tile's locks, so while the server holds the probe LogonUI's other thread deselects
// the tile and reads its methods list at once, and no call that may wait runs under a tile lock.
TEST_F(MfaAttempt, ASelectionWaitingForTheOnlineProbeHoldsNoTileLock)
{
    selectTile(aliceWith(kAskForSecondFactor, {kPush}));
    TestMfaTile& t = tile();
    qvlogonui::TileDriver& logonUI = driver();
    ASSERT_EQ(logonUI.deselect(), S_OK);
#if QV_TILE_LOCK_CHECKS_ENABLED
    // Records a check that fails instead of aborting, so that the bound below is seen too.
    const qvtest::TileLockCheckObserver observer;
#endif
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Probe, flow::heldBy(held), 1);

    auto selecting = std::async(std::launch::async, [&] { return logonUI.select(); });
    ASSERT_TRUE(held->holds(1)) << "the selection's layout never asked for the online answer";
    // LogonUI's other thread reads the tile at once; its deselection is ordered after the
    // selection under way (the selection lock, not a tile lock), as LogonUI's own thread orders
    // them, and ends once the selection did.
    const std::size_t contended = qvsim::seamCount(nc::seams::kSelectionLockContended);
    auto deselecting = std::async(std::launch::async, [&logonUI] { return logonUI.deselect(); });
    auto reading = std::async(std::launch::async, [&t] {
        DWORD count = 0;
        DWORD selected = 0;
        return t.GetComboBoxValueCount(toIndex(kestrov::FieldId::SecondFactorMethods), &count,
                                       &selected);
    });
    const bool readAtOnce = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const bool deselectionWaits = qvsim::waitUntilSeamReached(nc::seams::kSelectionLockContended,
                                                              contended + 1);
    held->open();
    EXPECT_TRUE(readAtOnce) << "LogonUI's read waited for the server's answer to the probe";
    EXPECT_TRUE(deselectionWaits) << "the deselection did not wait for the selection";
    EXPECT_EQ(reading.get(), S_OK);
    ASSERT_EQ(selecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(selecting.get(), S_OK);
    ASSERT_EQ(deselecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(deselecting.get(), S_OK);
#if QV_TILE_LOCK_CHECKS_ENABLED
    EXPECT_EQ(observer.failedCalls(), std::vector<std::string>{});
#endif
}

// Alice's Connect is held once it made its validator, while LogonUI's other thread selects the tile
// anew and connects for that screen: that Connect takes the first validator off the attempt and
// makes its own, whose push it asks for. Let go, the first Connect asks the server nothing more:
// one push for one screen.
TEST_F(MfaAttempt, AConnectWhoseValidatorAnotherScreensConnectReplacedAsksNothing)
{
    selectAlicesPushTile({{"version", "v2"}});
    qvlogonui::TileDriver& logonUI = driver();
    const auto pushRequests = [&] {
        std::size_t count = 0;
        for (const auto& record : server_->requests())
            if (record.endpoint == qvtestidp::Endpoint::PushRequest) ++count;
        return count;
    };
    qvsim::holdSeam(nc::seams::kConnectJudged, 1);
    StatusSink first;
    auto held = std::async(std::launch::async, [&] { return logonUI.connect(&first); });
    ASSERT_TRUE(qvsim::waitUntilSeamHeld(nc::seams::kConnectJudged))
        << "the first Connect never made its validator";
    ASSERT_EQ(logonUI.select(), S_OK);
    // LogonUI's other thread calls the tile itself: the driver keeps one call of its at a time.
    // (The server knows no such factor: each push asked is refused, which is all this counts.)
    StatusSink second;
    tile().Connect(&second);
    const std::size_t afterTheSecond = pushRequests();
    EXPECT_EQ(afterTheSecond, 1u) << "the second screen's Connect asked for no push";
    qvsim::releaseSeam(nc::seams::kConnectJudged);
    ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(held.get(), S_OK) << "the replaced Connect failed instead of asking nothing";
    EXPECT_EQ(pushRequests(), afterTheSecond) << "the replaced Connect asked for a push";
}

}  // namespace
}  // namespace qvtest::mfa
