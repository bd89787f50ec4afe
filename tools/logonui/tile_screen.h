// What the LogonUI stand-in shows of one tile: each field of the provider's descriptors with its
// state and its value, as the host read them and as the tile's events changed them since.
// Thread-safe: the tile may push changes from its own threads while the host reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"

namespace qvlogonui {

// One field descriptor as the provider gave it.
struct FieldDescriptor {
    DWORD id = 0;
    CREDENTIAL_PROVIDER_FIELD_TYPE type = CPFT_INVALID;
    std::string label;
    GUID fieldType = GUID_NULL;
};

struct BitmapSize {
    LONG width = 0;
    LONG height = 0;
};

// The size of `bitmap`; none when it is no bitmap.
std::optional<BitmapSize> bitmapSize(HBITMAP bitmap);
// "48x48"
std::string sizeText(const BitmapSize& size);
// A bitmap value as a call carries it: its size, or "not a bitmap".
std::string bitmapText(const std::optional<BitmapSize>& size);

struct FieldView {
    FieldDescriptor descriptor;
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    std::optional<std::string> text;  // text fields, links and the checkbox label; masked for
                                      // password fields (shownText)
    std::optional<bool> checked;
    std::vector<std::string> items;  // combo box
    std::optional<DWORD> selectedItem;
    std::optional<BitmapSize> bitmap;
    std::optional<DWORD> submitAdjacentTo;
};

// The text the stand-in keeps and shows of a field's value: the value itself, except for a
// password field, which shows one '*' per character.
std::string shownText(CREDENTIAL_PROVIDER_FIELD_TYPE type, const std::u16string& value);
std::string shownText(CREDENTIAL_PROVIDER_FIELD_TYPE type, LPCWSTR value);

class TileScreen {
public:
    explicit TileScreen(const std::vector<FieldDescriptor>& descriptors);

    // The field's type; CPFT_INVALID for an id no descriptor has.
    CREDENTIAL_PROVIDER_FIELD_TYPE fieldType(DWORD fieldId) const;

    // Changes the view of a field; false (and nothing changed) for an unknown id.
    template <class Change>
    bool change(DWORD fieldId, Change&& change)
    {
        std::lock_guard lock(mutex_);
        const auto it = fields_.find(fieldId);
        if (it == fields_.end()) return false;
        change(it->second);
        changed_.notify_all();
        return true;
    }

    // Waits up to `timeout` until the field's view passes `shows`; false when it did not (or for
    // an unknown id).
    bool waitUntil(DWORD fieldId, const std::function<bool(const FieldView&)>& shows,
                   std::chrono::milliseconds timeout) const;

    // The fields in the order of the descriptors.
    std::vector<FieldView> fields() const;

private:
    mutable std::mutex mutex_;  // guards fields_
    mutable std::condition_variable changed_;
    std::vector<DWORD> order_;
    std::map<DWORD, FieldView> fields_;
};

}  // namespace qvlogonui
