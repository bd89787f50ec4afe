// What the roads of typed users share: the test identity server's demo and jdoe, the default
// profile's machine (joined to CORP with the sample card profile's domain user jdoe when a road
// asks for it, smart cards off), the "Other user" tile found by its title, its first Submit with
// the typed name and its second with the password and a push.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/card_roads.h"

namespace qve2e {

inline const std::string kOtherUserTitle = "Other user";
// jdoe's Windows password in the sample card profile.
inline const std::string kJdoePassword = "Jd0e-Passw0rd";
inline const std::string kPushMethod = "Approve login notification";

enum TypedUserField : DWORD {
    // The credential dialog's status line: its prompt, and the push texts without Connect.
    kCredUIStatusField = 1,
};

class TypedUserRoadTest : public CardRoadTest {
protected:
    // The server alone: demo and jdoe answer their pushes with `approvalScript`.
    void startTypedUsersServer(const std::vector<std::string>& approvalScript);
    // The server, demo and jdoe answering their pushes with `approvalScript`, then the default
    // profile's machine with the configuration changed by `configure`; with `joinCorp` joined to
    // CORP with jdoe, whom LogonUI's array lists after demo. The push polls run 20 times as fast.
    void setUpTypedUsers(const std::vector<std::string>& approvalScript,
                         const std::function<void(nlohmann::json&)>& configure = {},
                         bool joinCorp = false,
                         const std::function<void(qvlogonui::MachineProfile&)>& adjust = {});

    // Selects the "Other user" tile; false when there is none or its user-name field does not show.
    bool selectOtherUserTile();
    // The first Submit: `name` typed into the user-name field.
    qvlogonui::SubmitOutcome submitName(const std::string& name);
    // Waits until the tile is laid out for the resolved user: its methods and Submit show.
    bool laidOutForTheUser();
    // The second Submit: push chosen, `password` typed.
    qvlogonui::SubmitOutcome submitPasswordAndPush(const std::string& password);
    // The push chosen on the selected tile, `password` typed unless none, and submitted.
    qvlogonui::SubmitOutcome submitPushWith(const std::optional<std::string>& password);
    // The whole attempt on the selected "Other user" tile: `name`, then `password` and push.
    qvlogonui::SubmitOutcome signInAs(const std::string& name, const std::string& password);

    // Whether the module logged a line of `level` that starts with `prefix`.
    bool loggedStarting(const std::string& level, const std::string& prefix) const;

    // The passwords and keys of these roads that no log may hold, with `more`.
    std::vector<std::string> roadSecrets(const std::vector<std::string>& more = {}) const;
};

}  // namespace qve2e
