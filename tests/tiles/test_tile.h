// A concrete tile for the tests of the tile base, and LogonUI's side of it.
//
// qvtest::TestTile derives from kestrov::Credential and answers its pure operations trivially or
// through hooks a test sets; it opens the base's members to the test. Make it, as every tile is
// made, through kestrov::Credential::create<qvtest::TestTile>(...), or with makeTestTile.
//
// qvtest::TileSinkSession is LogonUI's events sink for one tile: the LogonUI stand-in's own tile
// sink (tools/logonui/sinks.h) over a screen of the 43 fields, recording each call with its thread
// in a call log; calls() gives the tile's calls in a compact form for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/windows/utilities.h"
#include "platform/shlwapi.h"
#include "tiles/credential.h"
#include "tiles/field_descriptors.h"
#include "tiles/ui_template.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/sinks.h"
#include "tools/logonui/tile_screen.h"

namespace qvtest {

class TestTile : public kestrov::Credential {
public:
    // `initializeResult` is what initialize answers: create<TestTile> runs it right after the
    // constructor, before any hook could be set.
    explicit TestTile(kestrov::SidMode sidMode = kestrov::SidMode::None,
                      CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON,
                      const kestrov::UITemplate& layout = kestrov::ui_templates::kStatus,
                      std::shared_ptr<kestrov::User> user = {}, HRESULT initializeResult = S_OK)
        : Credential(sidMode, cpus, 0, nullptr, layout, std::move(user)),
          initializeResult_(initializeResult)
    {
    }
    ~TestTile() override
    {
        if (onDestroy) onDestroy();
    }

    // ---- Hooks (unset: the trivial answer) ----
    std::function<HRESULT(IQueryContinueWithStatus*)> onConnect;  // S_OK
    std::function<HRESULT(DWORD)> onCommandLinkClicked;           // S_OK
    std::function<void()> onDestroy;                              // runs first in ~TestTile
    std::optional<int> titleMessageId;                            // the base's 97
    // What GetStringValueInternal answers instead of reading a field; set before other threads
    // read the tile.
    std::optional<HRESULT> stringReadFailure;

    // ---- The base's members, open to the test ----
    using Credential::events;
    using Credential::fields;
    using Credential::uiManager;
    using Credential::uiTemplate;
    using Credential::getUser;
    using Credential::setUser;
    using Credential::window;
    using Credential::fieldsMutex;

    kestrov::CredentialField& field(kestrov::FieldId id) const { return *fields.at(toIndex(id)); }
    kestrov::CredentialField& field(DWORD id) const { return *fields.at(id); }

    // ---- The pure operations ----
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override
    {
        if (pbAutoLogon != nullptr) *pbAutoLogon = FALSE;
        return S_OK;
    }
    HRESULT SetDeselectedInternal() override { return S_OK; }
    HRESULT GetStringValueInternal(DWORD dwFieldID, nc::SecureWString& value) override
    {
        if (stringReadFailure) return *stringReadFailure;
        return Credential::GetStringValueInternal(dwFieldID, value);
    }
    HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) override
    {
        if (dwFieldID >= fields.size() || pcItems == nullptr || pdwSelectedItem == nullptr)
            return E_INVALIDARG;
        *pcItems = static_cast<DWORD>(fields[dwFieldID]->GetSize());
        *pdwSelectedItem = 0;
        return S_OK;
    }
    HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override
    {
        if (dwFieldID >= fields.size() || ppszItem == nullptr) return E_INVALIDARG;
        auto* list = dynamic_cast<kestrov::CredentialFieldCombobox*>(fields[dwFieldID].get());
        if (list == nullptr || dwItem >= list->GetSize()) return E_INVALIDARG;
        return SHStrDupW(list->GetElementAt(dwItem).c_str(), ppszItem);
    }
    HRESULT SetComboBoxSelectedValueInternal(DWORD, DWORD) override { return S_OK; }
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override
    {
        return onCommandLinkClicked ? onCommandLinkClicked(dwFieldID) : S_OK;
    }
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                                     CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return S_OK;
    }
    HRESULT ReportResultInternal(NTSTATUS, NTSTATUS, LPWSTR*,
                                 CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return S_OK;
    }
    // Nothing: the tile has no change screen.
    void changePasswordStateEnded(const std::shared_ptr<kestrov::User>&) override {}
    void selectionEnded() override {}
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override
    {
        return onConnect ? onConnect(pqcws) : S_OK;
    }
    HRESULT initialize() override { return initializeResult_; }
    UINT _getTileImageId() override { return 100; }
    int _getTitleMessageId() override
    {
        return titleMessageId ? *titleMessageId : Credential::_getTitleMessageId();
    }

protected:
    // Made without a provider: the tile keeps its own record of LogonUI's selection.
    kestrov::CredentialOwner* _selectionOwner() const override { return nullptr; }

private:
    HRESULT initializeResult_;
};

// A test tile that create<TestTile> made with success (checked).
template <typename... Arguments>
std::shared_ptr<TestTile> makeTestTile(Arguments&&... arguments)
{
    auto [tile, hr] = kestrov::Credential::create<TestTile>(std::forward<Arguments>(arguments)...);
    EXPECT_EQ(hr, S_OK);
    return tile;
}

// One call the tile made to its sink: "SetFieldState(12, CPFS_HIDDEN)",
// "SetFieldString(32, \"text\")", "BeginFieldUpdates()"; a refused call ends in " -> E_FAIL ..."
// (the HRESULT's text).
inline std::string callText(const qvlogonui::CallRecord& record)
{
    std::string text = record.method + "(";
    if (record.fieldId) text += std::to_string(*record.fieldId);
    if (record.fieldId && !record.arguments.empty()) text += ", ";
    text += record.arguments + ")";
    if (record.result && FAILED(static_cast<HRESULT>(*record.result)))
        text += " -> " + qvlogonui::hresultText(static_cast<HRESULT>(*record.result));
    return text;
}

// The field descriptors of the 43 fields as the LogonUI stand-in keeps them.
inline std::vector<qvlogonui::FieldDescriptor> tileFieldDescriptors()
{
    std::vector<qvlogonui::FieldDescriptor> descriptors;
    for (const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& descriptor : kestrov::FIELD_DESCRIPTORS)
        descriptors.push_back(
            {descriptor.dwFieldID, descriptor.cpft, "", descriptor.guidFieldType});
    return descriptors;
}

// LogonUI's sink for `tile`. It offers ICredentialProviderCredentialEvents2 as LogonUI does on the
// simulated Windows version (8 or later) unless told otherwise. Destroy it after the tile has let
// go of it (UnAdvise or the tile's end).
class TileSinkSession {
public:
    explicit TileSinkSession(kestrov::Credential& tile, std::optional<bool> offerEvents2 = {})
        : screen_(tileFieldDescriptors()),
          sink_(log_, "tile events", static_cast<ICredentialProviderCredential2*>(&tile), screen_,
                offerEvents2.value_or(!kestrov::util::IsLowerThanWindows8()))
    {
    }

    qvlogonui::CredentialEventsSink& sink() { return sink_; }
    qvlogonui::CallLog& log() { return log_; }
    const qvlogonui::TileScreen& screen() const { return screen_; }

    // The calls the sink received since the last forget(), QueryInterface, AddRef and Release
    // left out.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> texts;
        const std::vector<qvlogonui::CallRecord> records = log_.records();
        for (std::size_t i = seen_; i < records.size(); ++i)
            if (records[i].method != "QueryInterface") texts.push_back(callText(records[i]));
        return texts;
    }
    // The whole records since the last forget() (for their threads).
    std::vector<qvlogonui::CallRecord> records() const
    {
        const std::vector<qvlogonui::CallRecord> records = log_.records();
        return {records.begin() + static_cast<std::ptrdiff_t>(seen_), records.end()};
    }
    // Forgets the calls so far.
    void forget() { seen_ = log_.records().size(); }

    // The view LogonUI keeps of field `id`.
    qvlogonui::FieldView shown(DWORD id) const
    {
        for (const qvlogonui::FieldView& field : screen_.fields())
            if (field.descriptor.id == id) return field;
        return {};
    }

private:
    qvlogonui::CallLog log_;
    qvlogonui::TileScreen screen_;
    qvlogonui::CredentialEventsSink sink_;
    std::size_t seen_ = 0;
};

}  // namespace qvtest
