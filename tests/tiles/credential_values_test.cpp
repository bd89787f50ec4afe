// A tile's field values as LogonUI reads and writes them through the COM methods, and the two
// setters the tiles' own code uses to show a change: what is stored, what reaches LogonUI, what
// the log shows (never a password).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wingdi.h"
#include "tests/tiles/test_tile.h"
#include "tests/tiles/tile_test.h"
#include "tools/logonui/tile_screen.h"

namespace {

using qvtest::capturedLines;
using qvtest::contains;
using qvtest::TestTile;
using qvtest::TileSinkSession;

using CredentialValuesTest = qvtest::TileTest;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
// The same ids stand as "password" in expectedKind of credential_setup_test.cpp; a change to the
// set has to be made in both.
const std::vector<DWORD> kPasswordFields = {11, 12, 17, 18, 19, 21, 23, 25, 26};

bool isPasswordField(DWORD id)
{
    return std::find(kPasswordFields.begin(), kPasswordFields.end(), id) != kPasswordFields.end();
}

// ---- Reads --------------------------------------------------------------------------------------

TEST_F(CredentialValuesTest, FieldStateIsReadForKnownFieldsOnly)
{
    const auto tile = qvtest::makeTestTile();
    // Both start with values other than the expected answers, so an output left unwritten would
    // show.
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_FOCUSED;
    ASSERT_EQ(tile->GetFieldState(32, &state, &interactive), S_OK);
    EXPECT_EQ(state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(interactive, CPFIS_NONE);

    // 43 is not the id of a field, so the tile must refuse it before using it as an index.
    EXPECT_EQ(tile->GetFieldState(43, &state, &interactive), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldState(32, nullptr, &interactive), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldState(32, &state, nullptr), E_INVALIDARG);
}

TEST_F(CredentialValuesTest, StringValuesAsEachKindOfFieldHoldsThem)
{
    const auto tile = qvtest::makeTestTile();
    EXPECT_EQ(stringValue(*tile, 32), "");  // empty, not NULL

    ASSERT_EQ(tile->SetStringValue(12, u"Tr0ub4dor"), S_OK);
    EXPECT_EQ(stringValue(*tile, 12), "Tr0ub4dor");

    // A warning field keeps each distinct message once, sorted.
    for (const char16_t* message : {u"B", u"A", u"B"})
        ASSERT_EQ(tile->SetStringValue(4, message), S_OK);
    // Writing to field 4 adds to its value instead of replacing it: B, A and B again leave two
    // messages, read back in order with a blank line between them.
    EXPECT_EQ(stringValue(*tile, 4), "A\n\nB");

    // A marker that is not to be dereferenced or freed. It must still be there after a refused
    // call, which means a failure hands out no string for the caller to free.
    LPWSTR text = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(tile->GetStringValue(43, &text), E_INVALIDARG);
    EXPECT_EQ(text, reinterpret_cast<LPWSTR>(0x1));
    EXPECT_EQ(tile->GetStringValue(32, nullptr), E_INVALIDARG);

    // A selection list has no single value: the guard reports the field's exception.
    qvtest::StderrCapture capture;
    // The low digits 0x400 are 1024, the number that the log line below prints for the exception.
    // The exception itself must not leave the COM method.
    EXPECT_EQ(tile->GetStringValue(14, &text), static_cast<HRESULT>(0x80040400));
    EXPECT_EQ(text, reinterpret_cast<LPWSTR>(0x1));
    std::size_t errors = 0;
    for (const qvtest::LogLine& line : capturedLines(capture))
        if (line.level == "ERROR") ++errors;
    // The capture starts after the refused calls above, so the count covers the list's exception
    // alone: it is logged once, not again on its way out.
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(contains(capturedLines(capture),
                         {"ERROR",
                          "Exception caught: (1024) CredentialFieldCombobox: No single "
                          "value method available please use GetElementAt"}));
}

TEST_F(CredentialValuesTest, EveryFieldShowsTheTileImage)
{
    const auto tile = qvtest::makeTestTile();
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        HBITMAP bitmap = nullptr;
        ASSERT_EQ(tile->GetBitmapValue(id, &bitmap), S_OK);
        const auto size = qvlogonui::bitmapSize(bitmap);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, 128);
        EXPECT_EQ(size->height, 128);
        // The bitmap belongs to the caller, who deletes it. The next turn of the loop must still
        // get a usable one, so the tile cannot hand out one handle that it shares between calls.
        DeleteObject(bitmap);
    }
    HBITMAP bitmap = nullptr;
    EXPECT_EQ(tile->GetBitmapValue(43, &bitmap), E_INVALIDARG);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(tile->GetBitmapValue(2, nullptr), E_INVALIDARG);
}

TEST_F(CredentialValuesTest, CheckboxIsReadFromTheCheckboxFieldOnly)
{
    const auto tile = qvtest::makeTestTile();
    ASSERT_EQ(tile->SetCheckboxValueInternal(38, TRUE, u"Don't ask again"), S_OK);

    BOOL checked = FALSE;
    LPWSTR label = nullptr;
    ASSERT_EQ(tile->GetCheckboxValue(38, &checked, &label), S_OK);
    EXPECT_EQ(checked, TRUE);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(nc::wideToUtf8(label), "Don't ask again");
    CoTaskMemFree(label);

    label = nullptr;
    // Field 37 exists but is no checkbox, 43 does not exist; both get the same answer. label was
    // set to null before, so the last check shows that no refused call left a string in it.
    EXPECT_EQ(tile->GetCheckboxValue(37, &checked, &label), E_INVALIDARG);
    EXPECT_EQ(tile->GetCheckboxValue(43, &checked, &label), E_INVALIDARG);
    EXPECT_EQ(tile->GetCheckboxValue(38, nullptr, &label), E_INVALIDARG);
    EXPECT_EQ(tile->GetCheckboxValue(38, &checked, nullptr), E_INVALIDARG);
    EXPECT_EQ(label, nullptr);
}

// ---- Writes -------------------------------------------------------------------------------------

TEST_F(CredentialValuesTest, TypedTextIsStoredNeverEchoedAndAPasswordNeverLogged)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    session.forget();

    // Trace lines carry the arguments of the call, so the level has to be set before the writes or
    // the log would hold nothing to check.
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    qvtest::StderrCapture capture;
    EXPECT_EQ(tile->SetStringValue(12, u"Tr0ub4dor"), S_OK);
    EXPECT_EQ(tile->SetStringValue(8, u"alice"), S_OK);
    EXPECT_EQ(stringValue(*tile, 12), "Tr0ub4dor");
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    // Comes after UnAdvise because a reset sends its changes to an advised sink, and calls() must
    // stay empty for the last check.
    tile->initializeUI(true);  // the reset empties the password field, which is traced too

    const std::string log = capture.text();
    const auto lines = qvtest::unindented(qvtest::logLines(log));
    EXPECT_TRUE(contains(lines, {"TRACE",
                                 "kestrov::Credential::SetStringValueInternal(dwFieldID=12 "
                                 "pwz=<**redacted**>)"}));
    EXPECT_TRUE(contains(lines, {"TRACE",
                                 "kestrov::Credential::SetStringValueInternal(dwFieldID=8 "
                                 "pwz=alice)"}));
    // The raw log is searched, not the parsed lines, so the password would be found in whatever
    // line it stood. The capture also covers reading it back and the reset.
    EXPECT_EQ(log.find("Tr0ub4dor"), std::string::npos);
    EXPECT_TRUE(session.calls().empty()) << "typed text went back to LogonUI";
}

TEST_F(CredentialValuesTest, NotifiedTextSendsTheFieldsResultingValue)
{
    const auto tile = qvtest::makeTestTile();

    // Unadvised: stored, nothing to send.
    EXPECT_EQ(tile->SetStringValueInternal(41, u"second", true), S_OK);
    // With no sink advised the call still succeeds, and the text left here becomes part of what
    // the next write to field 41 sends.
    EXPECT_EQ(tile->field(41).GetValue(), u"second");

    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    session.forget();
    EXPECT_EQ(tile->SetStringValueInternal(41, u"first", true), S_OK);
    EXPECT_EQ(tile->SetStringValueInternal(12, u"s3cret", true), S_OK);
    // LogonUI gets asterisks in place of a password, six here for the six characters of s3cret,
    // while field 41 sends both of its messages and not just the new one.
    EXPECT_EQ(session.calls(),
              (std::vector<std::string>{"SetFieldString(41, \"first\\n\\nsecond\")",
                                        "SetFieldString(12, \"******\")"}));

    // A refusal is returned; the value stays stored.
    session.sink().refuse("SetFieldString", kAccessDenied, 32);
    // The text is stored before it is sent, so after a refusal the tile holds "kept" although
    // LogonUI did not take it. SetCheckboxValueInternal works the other way round.
    EXPECT_EQ(tile->SetStringValueInternal(32, u"kept", true), kAccessDenied);
    EXPECT_EQ(tile->field(32).GetValue(), u"kept");

    EXPECT_EQ(tile->SetStringValueInternal(43, u"x", true), E_INVALIDARG);
    EXPECT_EQ(tile->SetStringValueInternal(32, nullptr, true), E_INVALIDARG);
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

TEST_F(CredentialValuesTest, CheckboxWritesFromLogonUIAndFromTheTile)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    // Starts unmarked and with a label, so that the write from LogonUI changes both.
    ASSERT_EQ(tile->SetCheckboxValueInternal(38, FALSE, u"Don't ask again"), S_OK);
    session.forget();

    // From LogonUI: the mark is stored and the label emptied, nothing sent.
    EXPECT_EQ(tile->SetCheckboxValue(38, TRUE), S_OK);
    BOOL checked = FALSE;
    LPWSTR label = nullptr;
    ASSERT_EQ(tile->GetCheckboxValue(38, &checked, &label), S_OK);
    EXPECT_EQ(checked, TRUE);
    EXPECT_EQ(nc::wideToUtf8(label), "");
    CoTaskMemFree(label);
    EXPECT_TRUE(session.calls().empty());

    // From the tile, refused by LogonUI: nothing stored.
    session.sink().refuse("SetFieldCheckbox", kAccessDenied);
    // The checkbox is sent first and stored after LogonUI accepts it. The mark TRUE and the empty
    // label from the earlier write therefore remain, not FALSE and "Other".
    EXPECT_EQ(tile->SetCheckboxValueInternal(38, FALSE, u"Other"), kAccessDenied);
    auto& box = dynamic_cast<kestrov::CredentialFieldCheckbox&>(tile->field(38));
    EXPECT_TRUE(box.isChecked);
    EXPECT_EQ(box.GetValue(), u"");

    EXPECT_EQ(tile->SetCheckboxValue(37, TRUE), E_INVALIDARG);
    EXPECT_EQ(tile->SetCheckboxValueInternal(37, TRUE, u"x"), E_INVALIDARG);
    EXPECT_EQ(tile->UnAdvise(), S_OK);
}

// ---- Submit button and field options ------------------------------------------------------------

TEST_F(CredentialValuesTest, SubmitStandsBesideThePasscodeWhileItShows)
{
    const auto tile = qvtest::makeTestTile();
    const struct {
        CREDENTIAL_PROVIDER_FIELD_STATE otp;
        DWORD beside;
    } cases[] = {
        {CPFS_DISPLAY_IN_SELECTED_TILE, 17},
        {CPFS_DISPLAY_IN_DESELECTED_TILE, 17},
        {CPFS_DISPLAY_IN_BOTH, 17},
        {CPFS_HIDDEN, 32},  // the template's place (kStatus)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.otp);
        // Set directly in the field, with no template applied between the cases: the place of the
        // button is worked out from the state of field 17 at the time of the call. The three
        // visible states give 17, CPFS_HIDDEN gives 32.
        tile->field(17).state = c.otp;
        DWORD beside = 0;
        ASSERT_EQ(tile->GetSubmitButtonValue(27, &beside), S_OK);
        EXPECT_EQ(beside, c.beside);
    }
    DWORD beside = 0;
    EXPECT_EQ(tile->GetSubmitButtonValue(26, &beside), E_INVALIDARG);
    EXPECT_EQ(tile->GetSubmitButtonValue(27, nullptr), E_INVALIDARG);
}

TEST_F(CredentialValuesTest, PasswordFieldsOfferReveal)
{
    const auto tile = qvtest::makeTestTile();
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        SCOPED_TRACE(id);
        CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options = CPCFO_NONE;
        ASSERT_EQ(tile->GetFieldOptions(id, &options), S_OK);
        EXPECT_EQ(options, isPasswordField(id) ? CPCFO_ENABLE_PASSWORD_REVEAL : CPCFO_NONE);
    }
    CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS options = CPCFO_NONE;
    EXPECT_EQ(tile->GetFieldOptions(43, &options), E_INVALIDARG);
    EXPECT_EQ(tile->GetFieldOptions(12, nullptr), E_INVALIDARG);

    // A tile whose set-up failed still has its fields, never laid out: they answer the same.
    auto [bare, hr] = kestrov::Credential::create<TestTile>(
        kestrov::SidMode::None, CPUS_LOGON, kestrov::ui_templates::kStatus, nullptr, E_FAIL);
    ASSERT_EQ(hr, E_FAIL);
    // The answer follows from the kind of field, not from its state on screen, so it needs no
    // layout and no successful set-up.
    EXPECT_EQ(bare->GetFieldOptions(12, &options), S_OK);
    EXPECT_EQ(options, CPCFO_ENABLE_PASSWORD_REVEAL);
}

}  // namespace
