/*
 * Turns the results of a session into report text, which each function returns as a string without
 * printing it or changing what it was given. Tiles go through renderTile, which drops the fields
 * not shown in the tile's current view and builds one line from the type, label, value and
 * interactive state of each of the others. The functions for logons and submits follow the order
 * of the calls made; an empty optional there stands for a step that did not take place, and is
 * either named as such or left out.
 */
#include "tools/logonui/render.h"

#include "platform/text.h"
#include "tools/logonui/lsa_handoff.h"

namespace qvlogonui {
namespace {

// A field set to display in both views passes in either; one set for a single view passes only
// when `selected` agrees. A hidden field matches neither test and is never shown.
bool shownIn(CREDENTIAL_PROVIDER_FIELD_STATE state, bool selected)
{
    return state == CPFS_DISPLAY_IN_BOTH ||
           state == (selected ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_DISPLAY_IN_DESELECTED_TILE);
}

const char* kindText(CREDENTIAL_PROVIDER_FIELD_TYPE type)
{
    switch (type) {
    case CPFT_LARGE_TEXT: return "large text";
    case CPFT_SMALL_TEXT: return "small text";
    case CPFT_COMMAND_LINK: return "link";
    case CPFT_EDIT_TEXT: return "edit";
    case CPFT_PASSWORD_TEXT: return "password";
    case CPFT_TILE_IMAGE: return "image";
    case CPFT_CHECKBOX: return "checkbox";
    case CPFT_COMBOBOX: return "combo box";
    case CPFT_SUBMIT_BUTTON: return "submit button";
    default: return "field";
    }
}

// The text after a field's label. It brings its own separator, ": " or ", ", so that a submit
// button without a neighbouring field can add nothing at all. Password fields take the default
// branch, which prints the text as it stands: nothing is masked here, so the view must already
// hold the '*'s.
std::string valueText(const FieldView& field)
{
    switch (field.descriptor.type) {
    case CPFT_TILE_IMAGE:
        return field.bitmap ? ": " + sizeText(*field.bitmap) : std::string(": (no bitmap)");
    // A checkbox without a known state reads as unticked and one without a label text as an empty
    // quoted text, where the default branch would say there is no value.
    case CPFT_CHECKBOX:
        return std::string(": ") + (field.checked.value_or(false) ? "[x] " : "[ ] ") +
               qvlogonui::quoted(field.text.value_or(""));
    case CPFT_COMBOBOX: {
        std::string items;
        // The selected item gets a '*' in front: items A and B with index 1 selected read "A",
        // *"B". When no index matches, no item is marked.
        for (std::size_t i = 0; i < field.items.size(); ++i)
            items += (i == 0 ? "" : ", ") + std::string(field.selectedItem == i ? "*" : "") +
                     qvlogonui::quoted(field.items[i]);
        return ": " + (items.empty() ? std::string("(no items)") : items);
    }
    case CPFT_SUBMIT_BUTTON:
        return field.submitAdjacentTo
                   ? ", " + adjacentFieldText(*field.submitAdjacentTo)
                   : std::string();
    default:
        return field.text ? ": " + qvlogonui::quoted(*field.text) : std::string(": (no value)");
    }
}

const char* interactiveText(CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state)
{
    switch (state) {
    case CPFIS_READONLY: return " (read-only)";
    case CPFIS_DISABLED: return " (disabled)";
    case CPFIS_FOCUSED: return " (focused)";
    // A field without a special interactive state adds nothing to its line.
    default: return "";
    }
}

}  // namespace

// The heading counts tiles from 0 and has brackets only when there is something to put in them:
// "Tile 0", "Tile 0 (default)", "Tile 0 (selected)" or "Tile 0 (default, selected)".
std::string renderTile(const TileState& tile, std::size_t index, bool isDefault)
{
    std::string text = "Tile " + std::to_string(index);
    if (isDefault || tile.selected)
        text += std::string(" (") + (isDefault ? "default" : "") +
                (isDefault && tile.selected ? ", " : "") + (tile.selected ? "selected" : "") + ")";
    text += "\n";
    for (const auto& field : tile.fields) {
        if (!shownIn(field.state, tile.selected)) continue;
        // The number is the descriptor's own id, not a running count, so the numbers can have gaps
        // where fields are not shown in this view.
        text += "  [" + std::to_string(field.descriptor.id) + "] " +
                kindText(field.descriptor.type) + " " + qvlogonui::quoted(field.descriptor.label) +
                valueText(field) + interactiveText(field.interactive) + "\n";
    }
    return text;
}

std::string renderTiles(const std::vector<TileState>& tiles,
                        const std::optional<CredentialCount>& count)
{
    // No count means that the enumeration did not come about, which is told apart from one that
    // gave zero tiles.
    if (!count) return "no tiles: the provider did not enumerate them\n";
    if (tiles.empty()) return "no tiles\n";
    std::string text;
    for (std::size_t i = 0; i < tiles.size(); ++i)
        text += renderTile(tiles[i], i, count->defaultTile == i);
    return text;
}

std::string renderCalls(const std::vector<CallRecord>& records)
{
    std::string text;
    for (const auto& record : records) text += "  " + recordText(record) + "\n";
    return text;
}

// Whether the session counts as clean is decided by problems() alone. The CoTaskMem report is
// added only when no live blocks are listed, the count of blocks received in either case.
std::string renderReport(const SessionReport& report)
{
    std::string text;
    const auto problems = report.problems();
    if (problems.empty()) text += "clean\n";
    for (const auto& problem : problems) text += "problem: " + problem + "\n";
    if (report.liveBlocks.empty()) text += report.coTaskMemReport + "\n";
    text += "CoTaskMem blocks received and freed by the host: " +
            std::to_string(report.blocksReceived) + "\n";
    return text;
}

std::string renderRemote(const RemoteLogon& logon, const RemoteOutcome& outcome)
{
    std::string text = "== Remote logon: " + remoteLogonKindText(logon.kind) + "\n";
    // With an error set, the rest of the outcome is not read.
    if (!outcome.error.empty()) return text + "not handed in: " + outcome.error + "\n";
    text += "package " + std::to_string(outcome.package) + ", " + guidText(outcome.clsid) +
            ", " + std::to_string(outcome.size) + " bytes\n";
    text += "UpdateRemoteCredential: " +
            (outcome.updateRemoteCredential ? hresultText(*outcome.updateRemoteCredential)
                                            : std::string("not called (no filter)")) +
            "\n";
    // Depends only on there being an out, not on the result printed above it.
    if (outcome.out) text += serializationLine(*outcome.out) + "\n";
    if (!outcome.setSerialization)
        text += "SetSerialization: not called\n";
    else
        text += std::string("SetSerialization with ") +
                (outcome.handed == RemoteOutcome::Handed::Out ? "the filter's out"
                                                              : "the remote logon") +
                ": " + hresultText(*outcome.setSerialization) + "\n";
    return text;
}

// Of the credential itself only the name is read, so its password cannot reach the report from
// here.
std::string renderCredUIIncoming(const CredUIIncoming& incoming,
                                 const CredUIIncomingOutcome& outcome)
{
    std::string text = "== Credential dialog's incoming credential: " +
                       qvplatform::toUtf8(incoming.name) + "\n";
    if (!outcome.error.empty()) return text + "not handed in: " + outcome.error + "\n";
    // The outcome's CLSID is not consulted; the line shows the null GUID for every incoming
    // credential.
    text += "package " + std::to_string(outcome.package) + ", " + guidText(GUID_NULL) + ", " +
            std::to_string(outcome.size) + " bytes\n";
    text += "SetSerialization: " +
            (outcome.setSerialization ? hresultText(*outcome.setSerialization)
                                      : std::string("not called")) +
            "\n";
    return text;
}

// Follows one submit from Connect to ReportResult. Each step has its own optional, so a step that
// was not reached leaves no line, except a missing GetSerialization, which ends the text early.
std::string renderSubmit(const SubmitOutcome& outcome)
{
    std::string text = "== Submit on tile " + std::to_string(outcome.tile) +
                       (outcome.automatic ? " (auto-logon)" : "") + "\n";
    if (outcome.cancelAfter)
        text += "the user cancels after " + std::to_string(*outcome.cancelAfter) +
                " QueryContinue call(s)\n";
    if (outcome.connect) {
        text += "Connect: " + hresultText(*outcome.connect);
        // The first text brings the introduction and later ones only a comma: ", status texts "
        // and then the quoted texts in order. Without any, the line ends after Connect's result.
        for (std::size_t i = 0; i < outcome.statusMessages.size(); ++i)
            text += (i == 0 ? ", status texts " : ", ") + qvlogonui::quoted(outcome.statusMessages[i]);
        text += "\n";
    }
    // Nothing after this point is printed in that case, even if later fields were set.
    if (!outcome.getSerialization) return text + "the submit ended: an exception left the module\n";
    text += "GetSerialization: " + hresultText(*outcome.getSerialization);
    // The output values are shown only for a success code, as those of a failed call are not to be
    // relied on. SUCCEEDED also holds for S_FALSE.
    if (SUCCEEDED(*outcome.getSerialization))
        text += ", " + responseText(outcome.response) + ", status text " +
                qvlogonui::quoted(outcome.statusText) + ", icon " + statusIconText(outcome.statusIcon);
    text += "\n";
    if (outcome.serialization) text += serializationLine(*outcome.serialization) + "\n";
    if (outcome.lsa)
        text += outcome.lsa->function + ": status " + ntStatusText(outcome.lsa->status) +
                ", sub-status " + ntStatusText(outcome.lsa->subStatus) + "\n" +
                "logon result: " + (outcome.lsa->status == STATUS_SUCCESS ? "success" : "failure") +
                "\n";
    if (outcome.caller) {
        text += "the caller's check: ";
        // An empty account marks a credential that could not be read, and the error then belongs
        // to the reading. With an account, the error is LogonUserW's and is shown only when it
        // refused.
        if (outcome.caller->account.empty())
            text += "the credential could not be read (error " +
                    std::to_string(outcome.caller->error) + ")\n";
        else
            text += outcome.caller->account +
                    (outcome.caller->accepted
                         ? std::string(" accepted by LogonUserW\n")
                         : " refused by LogonUserW (error " + std::to_string(outcome.caller->error) +
                               ")\n");
    }
        if (outcome.reportResult) {
        text += "ReportResult: " + hresultText(*outcome.reportResult);
        // As with GetSerialization, text and icon count only when the call succeeded.
        if (SUCCEEDED(*outcome.reportResult))
            text += ", status text " + qvlogonui::quoted(outcome.resultText) + ", icon " +
                    statusIconText(outcome.resultIcon);
        text += "\n";
    }
    return text;
}

}  // namespace qvlogonui
