// LogonUI's status sink of one Connect, as the tile tests drive it: it records the texts the tile
// shows and answers QueryContinue from a script (S_OK until the test says otherwise), and it can
// run a step of the test's at a chosen QueryContinue, for example advancing a held clock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "tools/logonui/tile_screen.h"

namespace qvtest::mfa {

class ScriptedStatusSink final : public IQueryContinueWithStatus {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT QueryContinue() override
    {
        ++queries;
        if (onQuery) onQuery(queries);
        return cancelFrom != 0 && queries >= cancelFrom ? S_FALSE : S_OK;
    }
    HRESULT SetStatusMessage(LPCWSTR psz) override
    {
        texts.push_back(qvlogonui::shownText(CPFT_SMALL_TEXT, psz));
        return S_OK;
    }

    // QueryContinue answers S_FALSE from its n-th call on; 0: never.
    std::size_t cancelFrom = 0;
    // Runs inside the n-th QueryContinue (its number given), before it answers.
    std::function<void(std::size_t)> onQuery;
    std::size_t queries = 0;
    std::vector<std::string> texts;
};

}  // namespace qvtest::mfa
