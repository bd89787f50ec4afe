// What the layout tests read of a tile laid out through the LogonUI stand-in: the screen LogonUI
// keeps, the tile's update brackets by thread, and the glyphs that start field texts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/system_info.h"
#include "tests/mfa/mfa_fixture.h"
#include "user_records/user/login_flow_status.h"

namespace qvtest::mfa {

inline const std::string kWarning = "\u26A0";
inline const std::string kHourglass = "\u231B";
inline const std::string kRetryArrow = "\u21BA";
inline const std::string kLightBulb = "\U0001F4A1 ";
inline const std::string kClock = "\U0001F551 ";
inline const std::string kLink = "\U0001F517 ";

inline nc::Capability capability(const std::string& id, const std::string& name,
                                 const std::string& type, const std::string& tokenType = "")
{
    return nc::Capability(id, name, type, tokenType, 0);
}

class MfaLayoutTest : public MfaTileTest {
protected:
    static void setWindows7()
    {
        qvsim::OsVersionRecord record;
        record.majorVersion = 6;
        record.minorVersion = 1;
        record.buildNumber = 7601;
        qvsim::setOsVersionRecord(record);
    }

    // CORP\alice holding a valid status (ten minutes) that the resolver then returns as it is.
    static std::shared_ptr<kestrov::User> aliceWith(
        nc::LoginFlow::LoginFlowAction action, std::vector<nc::Capability> capabilities = {},
        nc::LoginFlow::LoginFlowReason reason = nc::LoginFlow::kCapabilities,
        bool seedCachingPending = false)
    {
        std::shared_ptr<kestrov::User> user = alice();
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            action, std::move(capabilities), "", reason, 10, seedCachingPending));
        return user;
    }

    // Selects the latest tile (advised first) and waits for its load to lay it out.
    void selectAndLoad(std::size_t index = 0)
    {
        ASSERT_EQ(driver(index).advise(), S_OK);
        ASSERT_EQ(driver(index).select(), S_OK);
        ASSERT_TRUE(loadFinished(index));
    }

    qvlogonui::FieldView view(DWORD id, std::size_t index = 0) { return driver(index).shown(id); }
    qvlogonui::FieldView view(FieldId id, std::size_t index = 0) { return view(toIndex(id), index); }
    std::string text(FieldId id, std::size_t index = 0) { return view(id, index).text.value_or(""); }
    bool shown(FieldId id, std::size_t index = 0)
    {
        return view(id, index).state == CPFS_DISPLAY_IN_SELECTED_TILE;
    }
    // The field LogonUI was last told to focus, or -1.
    int focused(std::size_t index = 0)
    {
        int field = -1;
        for (const auto& record : driver(index).log().records())
            if (record.direction == qvlogonui::CallDirection::ToHost &&
                record.method == "SetFieldInteractiveState" && record.fieldId &&
                record.arguments.find("CPFIS_FOCUSED") != std::string::npos)
                field = static_cast<int>(*record.fieldId);
        return field;
    }

    // The sink calls the tile made from other threads than the test's (the load's), from record
    // `from` on.
    std::vector<qvlogonui::CallRecord> loadCalls(std::size_t from = 0, std::size_t index = 0)
    {
        const DWORD self = GetCurrentThreadId();
        std::vector<qvlogonui::CallRecord> calls;
        const auto records = driver(index).log().records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].direction == qvlogonui::CallDirection::ToHost &&
                records[i].threadId != self)
                calls.push_back(records[i]);
        return calls;
    }

    // How many UI batches `calls` hold, and whether every field change lies inside one. A batch
    // is the UI manager's two update brackets (its list deletions, then the other changes), and
    // the focus it moves follows its brackets.
    static std::pair<int, bool> brackets(const std::vector<qvlogonui::CallRecord>& calls)
    {
        int begun = 0;
        int depth = 0;
        bool allInside = true;
        for (const auto& call : calls) {
            if (call.method == "BeginFieldUpdates") {
                ++begun;
                ++depth;
            } else if (call.method == "EndFieldUpdates") {
                --depth;
            } else if (call.fieldId && depth == 0 &&
                       call.arguments.find("CPFIS_FOCUSED") == std::string::npos) {
                allInside = false;
            }
        }
        return {(begun + 1) / 2, allInside};
    }
};

}  // namespace qvtest::mfa
