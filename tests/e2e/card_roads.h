// What the smart-card roads share: jdoe at the test identity server, the machine of the sample
// card profile (tools/logonui/smart_card_profile.json: the workstation joined to CORP, jdoe's card
// in "Reader A"), and the tiles found by what they show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace qve2e {

// jdoe's card PIN as the sample profile gives it, and one that is not.
inline const std::string kJdoePin = "Jdoe7C4rd";
inline const std::string kWrongPin = "Wr0ngP1nX";
inline const std::string kJdoeUpn = "jdoe@corp.example.com";
inline const std::string kJdoeSid = "S-1-5-21-1004336348-1177238915-682003330-1105";
// jdoe's OATH seed in tools/testidp/demo_users.json.
inline const std::string kJdoeSeed = "X2Z6LQ74KGFSI22NPTZPMX5GINDJGRMX";

// The titles of a card tile and of a card placeholder.
inline const std::string kCardTitle = "Smart card Logon";
inline const std::string kPlaceholderTitle = "Load Smart card Logon";

enum CardField : DWORD {
    kTitleField = 3,
    kSmartCardField = 10,
    kPinField = 11,
};

class CardRoadTest : public RoadTest {
protected:
    // Starts the server with jdoe answering its pushes with `approvalScript` (none: the users
    // file's own).
    void startJdoeServer(const std::vector<std::string>& approvalScript);
    // The server, then the machine of the sample card profile changed by `adjust`, its clocks as
    // the roads want them.
    void setUpCards(const std::vector<std::string>& approvalScript = {"PENDING", "ACCEPTED"},
                    const std::function<void(qvlogonui::MachineProfile&)>& adjust = {},
                    const std::function<void(nlohmann::json&)>& configure = {});

    // The first tile whose title starts with `title` (any title when empty) and not with
    // `notTitle`, and one of whose texts holds `user`.
    std::optional<std::size_t> tileOf(const std::string& title, const std::string& user,
                                      const std::string& notTitle = "");
    // The card tiles and the card placeholders, in list order.
    std::vector<std::size_t> cardTiles();
    std::vector<std::size_t> placeholders();
    // jdoe's placeholder: LogonUI shows the user of a tile, not the tile, and jdoe is the only user
    // of the sample machine, whose placeholder comes before the one of any user.
    std::optional<std::size_t> jdoesPlaceholder();
    // The first card tile; the sample machine's cards are jdoe's (a card tile shows its user in
    // its title once laid out).
    std::optional<std::size_t> firstCardTile();
    // Selects `placeholder`, which reads the connected cards, and enumerates until a card tile
    // shows; false when none came.
    bool readCards(std::size_t placeholder);

    // Selects the first card tile, waits for its layout (its title naming jdoe) and signs in with `pin` and the second
    // factor `method` (with `code` for a passcode).
    qvlogonui::SubmitOutcome signInWithCard(const std::string& pin, const std::string& method,
                                            const std::string& code = "");
    // The same on the selected tile.
    qvlogonui::SubmitOutcome signInOnSelected(const std::string& pin, const std::string& method,
                                              const std::string& code = "");

    // The LSA accepted a certificate logon of `messageType` naming `reader` and `container`, and
    // jdoe is signed in by UPN.
    void expectSignedIn(const qvlogonui::SubmitOutcome& outcome, const std::string& reader,
                        const std::string& container, std::uint32_t messageType);
    // The LSA refused with `status`, the user reads `text`, nobody is signed in.
    void expectRefused(const qvlogonui::SubmitOutcome& outcome, std::uint32_t status,
                       const std::string& text);

    // The tiles whose title starts with `title`, in list order.
    std::vector<std::size_t> tilesTitled(const std::string& title);
    // The secrets no log may hold.
    std::vector<std::string> secrets() const;
};

}  // namespace qve2e
