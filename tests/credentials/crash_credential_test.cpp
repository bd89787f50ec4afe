// The crash tile of the fallback provider, driven as LogonUI drives it: its identity, layout per
// scenario, selection and deselection with and without LogonUI's sink, and its field values.
#include "credentials/crash_credential.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/module_references.h"
#include "platform/ole32.h"
#include "platform/wingdi.h"
#include "runtime/text_conversion.h"
#include "tests/support/cotaskmem_check.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/simulated_machine.h"
#include "tiles/credential.h"

namespace {

using kestrov::CrashCredential;
using qvtest::TileEvent;

constexpr const char* kTitle = "Quorvane authentication";
constexpr const char* kFailure =
    "Velkora for Windows encountered an error. Try a different login method, such as username "
    "and password. Admins can check the Event Viewer for detailed logs.";

struct FieldLayout {
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    bool operator==(const FieldLayout&) const = default;
};

class CrashCredentialTest : public qvtest::SimulatedMachineTest {
protected:
    // Whatever a test receives in COM task memory it gives back, once.
    qvtest::CoTaskMemCheck memory_;

    std::shared_ptr<CrashCredential> makeTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        auto [tile, hr] = kestrov::Credential::create<CrashCredential>(cpus, 0u);
        EXPECT_EQ(hr, S_OK);
        return tile;
    }

    static std::vector<FieldLayout> layout(CrashCredential& tile)
    {
        std::vector<FieldLayout> fields;
        for (DWORD id = 0; id < CrashCredential::getFieldDescriptorCount(); ++id) {
            FieldLayout field{};
            EXPECT_EQ(tile.GetFieldState(id, &field.state, &field.interactive), S_OK);
            fields.push_back(field);
        }
        return fields;
    }

    static std::string stringValue(CrashCredential& tile, DWORD id)
    {
        LPWSTR text = nullptr;
        EXPECT_EQ(tile.GetStringValue(id, &text), S_OK);
        const std::string value = text == nullptr ? "(null)" : nc::wideToUtf8(text);
        CoTaskMemFree(text);
        return value;
    }
};

TEST_F(CrashCredentialTest, DescriptorsAreTheFourOfItsOwnTable)
{
    ASSERT_EQ(CrashCredential::getFieldDescriptorCount(), 4u);
    const struct {
        CREDENTIAL_PROVIDER_FIELD_TYPE type;
        const char* label;
        GUID guid;
    } expected[] = {
        {CPFT_TILE_IMAGE, "Image", CPFG_CREDENTIAL_PROVIDER_LOGO},
        {CPFT_SMALL_TEXT, "Title", CPFG_CREDENTIAL_PROVIDER_LABEL},
        {CPFT_SUBMIT_BUTTON, "Submit", GUID_NULL},
        {CPFT_SMALL_TEXT, "Status", GUID_NULL},
    };
    for (DWORD id = 0; id < 4; ++id) {
        SCOPED_TRACE(id);
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
        ASSERT_EQ(CrashCredential::getFieldDescriptor(id, &descriptor), S_OK);
        const qvtest::ReceivedDescriptor received(descriptor);
        EXPECT_EQ(received->dwFieldID, id);
        EXPECT_EQ(received->cpft, expected[id].type);
        EXPECT_EQ(nc::wideToUtf8(received->pszLabel), expected[id].label);
        EXPECT_TRUE(IsEqualGUID(received->guidFieldType, expected[id].guid));
    }
    CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* descriptor = nullptr;
    EXPECT_EQ(CrashCredential::getFieldDescriptor(4, &descriptor), E_INVALIDARG);
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(CrashCredential::getFieldDescriptor(0, nullptr), E_INVALIDARG);
}

TEST_F(CrashCredentialTest, LayoutAndConnectabilityFollowTheScenario)
{
    const std::vector<FieldLayout> shown = {{CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
                                            {CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE},
                                            {CPFS_HIDDEN, CPFIS_NONE},
                                            {CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED}};
    // In the credential dialog only the Title shows, and LogonUI may not connect.
    const std::vector<FieldLayout> credUI = {{CPFS_HIDDEN, CPFIS_NONE},
                                             {CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE},
                                             {CPFS_HIDDEN, CPFIS_NONE},
                                             {CPFS_HIDDEN, CPFIS_NONE}};
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        const std::vector<FieldLayout>& layout;
        HRESULT connectable;
    } cases[] = {
        {CPUS_LOGON, shown, S_OK},
        {CPUS_UNLOCK_WORKSTATION, shown, S_OK},
        {CPUS_CHANGE_PASSWORD, shown, S_OK},
        {CPUS_CREDUI, credUI, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpus);
        const auto tile = makeTile(c.cpus);
        EXPECT_EQ(layout(*tile), c.layout);
        EXPECT_EQ(stringValue(*tile, 1), kTitle);
        EXPECT_EQ(stringValue(*tile, 3), "");

        void* connectable = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(tile->QueryInterface(IID_IConnectableCredentialProviderCredential, &connectable),
                  c.connectable);
        if (SUCCEEDED(c.connectable)) {
            EXPECT_EQ(connectable, static_cast<IConnectableCredentialProviderCredential*>(tile.get()));
            EXPECT_EQ(tile->Release(), 1u);
        } else {
            EXPECT_EQ(connectable, nullptr);
        }
    }
}

TEST_F(CrashCredentialTest, IdentityAndReferencesAreThoseOfOneObject)
{
    const auto tile = makeTile();
    ICredentialProviderCredential2* primary = tile.get();
    const struct {
        const IID* iid;
        void* face;
    } served[] = {
        {&IID_IUnknown, primary},
        {&IID_ICredentialProviderCredential, primary},
        {&IID_ICredentialProviderCredential2, primary},
        {&IID_ICredentialProviderCredentialWithFieldOptions,
         static_cast<ICredentialProviderCredentialWithFieldOptions*>(tile.get())},
    };
    for (const auto& s : served) {
        void* face = nullptr;
        EXPECT_EQ(tile->QueryInterface(*s.iid, &face), S_OK);
        EXPECT_EQ(face, s.face);
        EXPECT_EQ(tile->Release(), 1u);
    }
    void* face = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(tile->QueryInterface(IID_ICredentialProvider, &face), E_NOINTERFACE);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(tile->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(tile->AddRef(), 2u);
    EXPECT_EQ(tile->Release(), 1u);
}

TEST_F(CrashCredentialTest, EveryTileHoldsOneModuleReferenceForItsLife)
{
    const std::int32_t before = kestrov::moduleReferenceCount();
    {
        const auto tile = makeTile();
        EXPECT_EQ(kestrov::moduleReferenceCount(), before + 1);
    }
    EXPECT_EQ(kestrov::moduleReferenceCount(), before);
}

TEST_F(CrashCredentialTest, SelectionShowsTheFailureOnScreenOnly)
{
    const auto tile = makeTile();
    qvtest::RecordingTileEvents sink;
    ASSERT_EQ(tile->Advise(&sink), S_OK);

    BOOL autoLogon = 7;
    EXPECT_EQ(tile->SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(autoLogon, 7);
    EXPECT_EQ(sink.calls, (std::vector<TileEvent>{
                              {"SetFieldString", 3, kFailure},
                              {"SetFieldState", 3, std::to_string(CPFS_DISPLAY_IN_SELECTED_TILE)},
                              {"SetFieldInteractiveState", 3, std::to_string(CPFIS_NONE)},
                          }));
    // The stored Status value stays empty; its stored state follows the screen.
    EXPECT_EQ(stringValue(*tile, 3), "");
    EXPECT_EQ(layout(*tile)[3], (FieldLayout{CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE}));
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(sink.references(), 0);
}

TEST_F(CrashCredentialTest, SelectionWhoseTextIsRefusedChangesNoState)
{
    const auto tile = makeTile();
    qvtest::RecordingTileEvents sink;
    sink.failing = "SetFieldString";
    ASSERT_EQ(tile->Advise(&sink), S_OK);
    const auto before = layout(*tile);
    EXPECT_EQ(tile->SetSelected(nullptr), S_OK);
    EXPECT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(layout(*tile), before);
    tile->UnAdvise();
}

TEST_F(CrashCredentialTest, SelectionWithoutSinkChangesNothing)
{
    const auto tile = makeTile();
    const auto before = layout(*tile);
    EXPECT_EQ(tile->SetSelected(nullptr), S_OK);
    EXPECT_EQ(layout(*tile), before);
    EXPECT_EQ(stringValue(*tile, 3), "");
}

TEST_F(CrashCredentialTest, DeselectionSendsTheLayoutAgainAndEmptiesTheStatus)
{
    const auto tile = makeTile();
    qvtest::RecordingTileEvents sink;
    ASSERT_EQ(tile->Advise(&sink), S_OK);
    tile->SetSelected(nullptr);
    sink.calls.clear();

    EXPECT_EQ(tile->SetDeselected(), S_OK);
    const auto state = [](int s) { return std::to_string(s); };
    EXPECT_EQ(sink.calls, (std::vector<TileEvent>{
                              {"SetFieldState", 0, state(CPFS_DISPLAY_IN_BOTH)},
                              {"SetFieldInteractiveState", 0, state(CPFIS_NONE)},
                              {"SetFieldState", 1, state(CPFS_DISPLAY_IN_DESELECTED_TILE)},
                              {"SetFieldInteractiveState", 1, state(CPFIS_NONE)},
                              {"SetFieldState", 2, state(CPFS_HIDDEN)},
                              {"SetFieldInteractiveState", 2, state(CPFIS_NONE)},
                              {"SetFieldState", 3, state(CPFS_DISPLAY_IN_SELECTED_TILE)},
                              {"SetFieldInteractiveState", 3, state(CPFIS_FOCUSED)},
                              {"SetFieldString", 3, ""},
                          }));
    EXPECT_EQ(stringValue(*tile, 1), kTitle);

    // The first refused call ends the round with its failure.
    sink.calls.clear();
    sink.failing = "SetFieldInteractiveState";
    EXPECT_EQ(tile->SetDeselected(), E_FAIL);
    EXPECT_EQ(sink.calls.size(), 2u);
    tile->UnAdvise();

    // Without a sink the fields are only laid out again.
    sink.calls.clear();
    EXPECT_EQ(tile->SetDeselected(), S_OK);
    EXPECT_TRUE(sink.calls.empty());
}

TEST_F(CrashCredentialTest, SinkReferencesAreGivenBack)
{
    qvtest::RecordingTileEvents first;
    qvtest::RecordingTileEvents second;
    {
        const auto tile = makeTile();
        EXPECT_EQ(tile->Advise(nullptr), E_INVALIDARG);
        EXPECT_EQ(tile->UnAdvise(), S_OK);
        ASSERT_EQ(tile->Advise(&first), S_OK);
        EXPECT_EQ(first.references(), 1);
        ASSERT_EQ(tile->Advise(&second), S_OK);
        EXPECT_EQ(first.references(), 0);
        EXPECT_EQ(second.references(), 1);
    }
    // A tile destroyed while advised releases LogonUI's sink.
    EXPECT_EQ(second.references(), 0);
}

TEST_F(CrashCredentialTest, TileImageIsShownForEveryIdUpToTheFieldCount)
{
    const auto tile = makeTile();
    for (const DWORD id : {0u, 3u, 4u}) {
        SCOPED_TRACE(id);
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(tile->GetBitmapValue(id, &bitmap), S_OK);
        BITMAP info{};
        ASSERT_EQ(GetObjectW(bitmap, sizeof info, &info), static_cast<int>(sizeof info));
        EXPECT_EQ(info.bmWidth, 200);
        EXPECT_EQ(info.bmHeight, 200);
        DeleteObject(bitmap);
    }
    HBITMAP bitmap = nullptr;
    EXPECT_EQ(tile->GetBitmapValue(5, &bitmap), E_INVALIDARG);
    EXPECT_EQ(tile->GetBitmapValue(0, nullptr), E_INVALIDARG);
}

TEST_F(CrashCredentialTest, StringValuesAreStoredAndCheckedAgainstTheFieldCount)
{
    const auto tile = makeTile();
    EXPECT_EQ(tile->SetStringValue(3, u"typed"), S_OK);
    EXPECT_EQ(stringValue(*tile, 3), "typed");
    EXPECT_EQ(tile->SetStringValue(4, u"x"), E_INVALIDARG);
    EXPECT_EQ(tile->SetStringValue(3, nullptr), E_INVALIDARG);
    LPWSTR text = nullptr;
    EXPECT_EQ(tile->GetStringValue(4, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(tile->GetStringValue(1, nullptr), E_INVALIDARG);
}

TEST_F(CrashCredentialTest, ItNeverProducesACredential)
{
    const auto tile = makeTile();
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response{};
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR status = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon{};
    BOOL checked = FALSE;
    LPWSTR label = nullptr;
    const struct {
        const char* method;
        HRESULT result;
    } results[] = {
        {"GetSerialization", tile->GetSerialization(&response, &serialization, &status, &icon)},
        {"ReportResult", tile->ReportResult(0, 0, &status, &icon)},
        {"Connect", tile->Connect(nullptr)},
        {"Disconnect", tile->Disconnect()},
        {"CommandLinkClicked", tile->CommandLinkClicked(2)},
        {"GetCheckboxValue", tile->GetCheckboxValue(2, &checked, &label)},
        {"SetCheckboxValue", tile->SetCheckboxValue(2, TRUE)},
    };
    for (const auto& r : results) EXPECT_EQ(r.result, E_NOTIMPL) << r.method;
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(label, nullptr);
}

TEST_F(CrashCredentialTest, FixedAnswersAndTheirNullPointers)
{
    const auto tile = makeTile();
    LPWSTR sid = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(tile->GetUserSid(&sid), S_OK);
    EXPECT_EQ(sid, nullptr);
    DWORD adjacent = 0;
    EXPECT_EQ(tile->GetSubmitButtonValue(0, &adjacent), S_OK);
    EXPECT_EQ(adjacent, 3u);
    DWORD items = 9, selected = 9;
    EXPECT_EQ(tile->GetComboBoxValueCount(1, &items, &selected), S_OK);
    EXPECT_EQ(items, 0u);
    EXPECT_EQ(selected, 0u);
    LPWSTR item = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(tile->GetComboBoxValueAt(1, 0, &item), S_OK);
    EXPECT_EQ(item, nullptr);
    auto options = static_cast<CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS>(0xFF);
    EXPECT_EQ(tile->GetFieldOptions(3, &options), S_OK);
    EXPECT_EQ(options, CPCFO_NONE);
    EXPECT_EQ(tile->SetComboBoxSelectedValue(1, 0), S_OK);

    CREDENTIAL_PROVIDER_FIELD_STATE state{};
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive{};
    const struct {
        const char* method;
        HRESULT result;
    } refused[] = {
        {"GetUserSid", tile->GetUserSid(nullptr)},
        {"GetSubmitButtonValue", tile->GetSubmitButtonValue(0, nullptr)},
        {"GetComboBoxValueCount", tile->GetComboBoxValueCount(1, nullptr, &selected)},
        {"GetComboBoxValueAt", tile->GetComboBoxValueAt(1, 0, nullptr)},
        {"GetFieldOptions", tile->GetFieldOptions(3, nullptr)},
        {"GetFieldState without out", tile->GetFieldState(0, nullptr, &interactive)},
        {"GetFieldState of field 4", tile->GetFieldState(4, &state, &interactive)},
    };
    for (const auto& r : refused) EXPECT_EQ(r.result, E_INVALIDARG) << r.method;
}

}  // namespace
