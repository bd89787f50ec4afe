#include "tools/logonui/render.h"

namespace qvlogonui {
namespace {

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

std::string valueText(const FieldView& field)
{
    switch (field.descriptor.type) {
    case CPFT_TILE_IMAGE:
        return field.bitmap ? ": " + sizeText(*field.bitmap) : std::string(": (no bitmap)");
    case CPFT_CHECKBOX:
        return std::string(": ") + (field.checked.value_or(false) ? "[x] " : "[ ] ") +
               quoted(field.text.value_or(""));
    case CPFT_COMBOBOX: {
        std::string items;
        for (std::size_t i = 0; i < field.items.size(); ++i)
            items += (i == 0 ? "" : ", ") + std::string(field.selectedItem == i ? "*" : "") +
                     quoted(field.items[i]);
        return ": " + (items.empty() ? std::string("(no items)") : items);
    }
    case CPFT_SUBMIT_BUTTON:
        return field.submitAdjacentTo
                   ? ", " + adjacentFieldText(*field.submitAdjacentTo)
                   : std::string();
    default:
        return field.text ? ": " + quoted(*field.text) : std::string(": (no value)");
    }
}

const char* interactiveText(CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state)
{
    switch (state) {
    case CPFIS_READONLY: return " (read-only)";
    case CPFIS_DISABLED: return " (disabled)";
    case CPFIS_FOCUSED: return " (focused)";
    default: return "";
    }
}

}  // namespace

std::string renderTile(const TileState& tile, std::size_t index, bool isDefault)
{
    std::string text = "Tile " + std::to_string(index);
    if (isDefault || tile.selected)
        text += std::string(" (") + (isDefault ? "default" : "") +
                (isDefault && tile.selected ? ", " : "") + (tile.selected ? "selected" : "") + ")";
    text += "\n";
    for (const auto& field : tile.fields) {
        if (!shownIn(field.state, tile.selected)) continue;
        text += "  [" + std::to_string(field.descriptor.id) + "] " +
                kindText(field.descriptor.type) + " " + quoted(field.descriptor.label) +
                valueText(field) + interactiveText(field.interactive) + "\n";
    }
    return text;
}

std::string renderTiles(const std::vector<TileState>& tiles,
                        const std::optional<CredentialCount>& count)
{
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

}  // namespace qvlogonui
