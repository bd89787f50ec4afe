// The tiles that take a password or a card while jdoe's change-password state starts and ends on
// one thread and LogonUI's other thread deselects and selects the tile, and while LogonUI's two
// threads select the tile and a neighbour at once; built under ThreadSanitizer too, whose
// lock-order check reports an inversion of a tile's locks even where no run deadlocks. (The
// biometric tiles' rows, with fingers, are in biometric_change_state_order_test.cpp and
// biometric_two_selections_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "credentials/change_password_mfa_credential.h"
#include "credentials/other_user_credential.h"
#include "tests/credentials/card_tile_fixture.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;

struct KindRow {
    const char* name;
    // Makes the row's tile on the test's provider face.
    std::function<kestrov::Credential&(CardTileTest&)> make;
};

class ChangeStateConcurrency : public CardTileTest,
                               public ::testing::WithParamInterface<KindRow> {
public:
    template <typename Tile, typename... Arguments>
    Tile& makeTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, Arguments&&... arguments)
    {
        return make<Tile>(cpus, std::forward<Arguments>(arguments)...);
    }
    kestrov::SmartCardCredential& jdoesCard() { return makeCardTile(jdoe()); }
    static std::shared_ptr<kestrov::User> jdoe() { return jdoeWith(kAskForSecondFactor); }
};

TEST_P(ChangeStateConcurrency, StateStartsAndEndsWhileLogonUISelectsTheTile)
{
    installForCards();
    kestrov::Credential& tile = GetParam().make(*this);
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);

    const auto states = std::async(std::launch::async, [&] {
        for (int round = 0; round < 15; ++round) {
            owner_.enterOnUserChangePasswordState(jdoe());
            BOOL autoLogon = TRUE;
            tile.SetSelected(&autoLogon);
            owner_.leaveUserChangePasswordState();
            tile.changePasswordStateEnded(jdoe());
        }
    });
    const auto selections = std::async(std::launch::async, [&] {
        for (int round = 0; round < 15; ++round) {
            tile.SetDeselected();
            BOOL autoLogon = TRUE;
            tile.SetSelected(&autoLogon);
        }
    });
    const auto bound = std::chrono::seconds(120);
    ASSERT_EQ(states.wait_for(bound), std::future_status::ready)
        << "the state's starts and ends did not return: a deadlock";
    ASSERT_EQ(selections.wait_for(bound), std::future_status::ready)
        << "LogonUI's selections did not return: a deadlock";
    EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));

    // The state is over: a last selection lays out no screen of it.
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE)
        << "a change screen outlived the state";
}

// LogonUI's two threads select the row's tile and a neighbour (jdoe's password tile) at once,
// round after round: the tile the later selection replaced ends its selection (its kind's
// selectionEnded) while the other thread may still be in its own. Neither waits for the other,
// one of the two is selected after each round, and each is left without work running.
TEST_P(ChangeStateConcurrency, TwoSelectionsAtOnceWithANeighbour)
{
    installForCards();
    auto& neighbour = makeTile<OpenPasswordTile>(CPUS_LOGON, jdoe());
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    kestrov::Credential& tile = GetParam().make(*this);
    owner_.addNeighbour(neighbour);
    owner_.addNeighbour(tile);
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    const auto settled = [&] {
        return eventually(
            [&] { return !tile.hasPendingBackgroundTask() && !neighbour.hasPendingBackgroundTask(); });
    };

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> arrived{0};
        const auto selectAtOnce = [&](kestrov::Credential* selected) {
            ++arrived;
            while (arrived.load() < 2) std::this_thread::yield();
            BOOL autoLogon = FALSE;
            return selected->SetSelected(&autoLogon);
        };
        auto one = std::async(std::launch::async, selectAtOnce, &tile);
        auto other = std::async(std::launch::async, selectAtOnce, &neighbour);
        const auto bound = std::chrono::seconds(120);
        ASSERT_EQ(one.wait_for(bound), std::future_status::ready) << "a selection did not return";
        ASSERT_EQ(other.wait_for(bound), std::future_status::ready) << "a selection did not return";
        EXPECT_EQ(one.get(), S_OK);
        EXPECT_EQ(other.get(), S_OK);
        const bool tileShown = tile.selectionSequence().has_value();
        EXPECT_NE(tileShown, neighbour.selectionSequence().has_value())
            << "not exactly one of the two is selected";
        ASSERT_TRUE(settled()) << "work of a selection is still running";
        // LogonUI lets go of the tile it shows before the next round.
        EXPECT_EQ((tileShown ? tile : neighbour).SetDeselected(), S_OK);
    }
    ASSERT_TRUE(settled());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChangeStateConcurrency,
    ::testing::Values(
        KindRow{"Password",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test).makeTile<OpenPasswordTile>(
                        CPUS_LOGON, ChangeStateConcurrency::jdoe());
                }},
        KindRow{"OtherUser",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test)
                        .makeTile<kestrov::OtherUserCredential>(CPUS_LOGON);
                }},
        KindRow{"RemoteDesktop",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test)
                        .makeTile<kestrov::RDPPasswordCredential>(
                            CPUS_LOGON, ChangeStateConcurrency::jdoe());
                }},
        KindRow{"ChangePassword",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test)
                        .makeTile<kestrov::ChangePasswordMFACredential>(
                            CPUS_CHANGE_PASSWORD, ChangeStateConcurrency::jdoe());
                }},
        KindRow{"SmartCard",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test).jdoesCard();
                }},
        KindRow{"CardPlaceholder",
                [](CardTileTest& test) -> kestrov::Credential& {
                    return static_cast<ChangeStateConcurrency&>(test)
                        .makeTile<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, nullptr);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest::mfa
