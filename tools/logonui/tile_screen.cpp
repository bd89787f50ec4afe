/*
 * Keeps the view of a tile's fields under one mutex and turns bitmaps and field values into text
 * for display. The constructor fixes the set of fields; later changes alter views but add or
 * remove none, and the other methods rely on that.
 */
#include "tools/logonui/tile_screen.h"

#include "platform/text.h"
#include "platform/wingdi.h"

namespace qvlogonui {

std::optional<BitmapSize> bitmapSize(HBITMAP bitmap)
{
    BITMAP info{};
    // GetObjectW returns the number of bytes it stored, so any count but a full BITMAP means the
    // handle is no bitmap.
    if (GetObjectW(bitmap, sizeof info, &info) != sizeof info) return std::nullopt;
    return BitmapSize{info.bmWidth, info.bmHeight};
}

std::string sizeText(const BitmapSize& size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string bitmapText(const std::optional<BitmapSize>& size)
{
    return size ? sizeText(*size) : std::string("not a bitmap");
}

std::string shownText(CREDENTIAL_PROVIDER_FIELD_TYPE type, const std::u16string& value)
{
    if (type != CPFT_PASSWORD_TEXT) return qvplatform::toUtf8(value);
    std::size_t characters = 0;
    // The units D83D DE00 0061 give "**": the pair counts once, the letter once. A high surrogate
    // at the very end still counts as one.
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A surrogate pair is one character.
        if (value[i] >= 0xD800 && value[i] <= 0xDBFF && i + 1 < value.size()) ++i;
        ++characters;
    }
    return std::string(characters, '*');
}

std::string shownText(CREDENTIAL_PROVIDER_FIELD_TYPE type, LPCWSTR value)
{
    return value == nullptr ? std::string() : shownText(type, std::u16string(value));
}

TileScreen::TileScreen(const std::vector<FieldDescriptor>& descriptors)
{
    for (const auto& descriptor : descriptors) {
        if (fields_.count(descriptor.id) != 0) continue;  // the first descriptor of an id counts
        order_.push_back(descriptor.id);
        fields_[descriptor.id].descriptor = descriptor;
    }
}

CREDENTIAL_PROVIDER_FIELD_TYPE TileScreen::fieldType(DWORD fieldId) const
{
    std::lock_guard lock(mutex_);
    const auto it = fields_.find(fieldId);
    return it == fields_.end() ? CPFT_INVALID : it->second.descriptor.type;
}

std::vector<FieldView> TileScreen::fields() const
{
    std::lock_guard lock(mutex_);
    std::vector<FieldView> views;
    // at() cannot throw here, since the constructor fills order_ and fields_ together.
    for (DWORD id : order_) views.push_back(fields_.at(id));
    return views;
}

bool TileScreen::waitUntil(DWORD fieldId, const std::function<bool(const FieldView&)>& shows,
                           std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    const auto it = fields_.find(fieldId);
    if (it == fields_.end()) return false;
    // The iterator stays valid while the wait lets go of the lock. `shows` runs with the mutex
    // held, so it must not call back into this screen.
    return changed_.wait_for(lock, timeout, [&] { return shows(it->second); });
}

}  // namespace qvlogonui
