#include "tools/logonui/tile_driver.h"

#include <exception>
#include <utility>

#include "platform/ole32.h"
#include "platform/wingdi.h"

namespace qvlogonui {

std::vector<std::string> TileDriverReport::problems() const
{
    std::vector<std::string> found;
    if (!liveBlocks.empty()) found.push_back(coTaskMemReport);
    for (const auto& fault : coTaskMemFaults) found.push_back(qvsim::coTaskMemFaultText(fault));
    if (sinkReferencesKept != 0)
        found.push_back("the tile keeps " + std::to_string(sinkReferencesKept) +
                        " reference(s) to the events sink");
    if (!released) found.push_back("the tile was not released");
    return found;
}

TileDriver::TileDriver(ICredentialProviderCredential* tile,
                       std::vector<FieldDescriptor> descriptors, bool offerEvents2,
                       std::string name)
    : tile_(tile),
      name_(std::move(name)),
      descriptors_(std::move(descriptors)),
      screen_(descriptors_),
      sink_(std::make_unique<CredentialEventsSink>(log_, name_ + " events", tile, screen_,
                                                   offerEvents2)),
      startSerial_(qvsim::coTaskMemSerial()),
      startFaults_(qvsim::coTaskMemFaults().size())
{
}

TileDriver::~TileDriver()
{
    if (!released_) {
        try {
            release();
        } catch (...) {
            // Recorded on the call; a destructor lets nothing out.
        }
    }
}

template <class Call>
HRESULT TileDriver::invoke(const char* method, std::optional<DWORD> fieldId,
                           std::string arguments, Call&& call, std::string* output)
{
    const auto handle =
        log_.begin(CallDirection::ToModule, name_, method, fieldId, std::move(arguments));
    HRESULT result = E_FAIL;
    try {
        result = call();
    } catch (const std::exception& e) {
        log_.finishEscaped(handle, e.what());
        throw;
    } catch (...) {
        log_.finishEscaped(handle, "an exception of unknown type");
        throw;
    }
    log_.finish(handle, result, output != nullptr && SUCCEEDED(result) ? *output : std::string());
    return result;
}

std::string TileDriver::takeString(LPWSTR text, CREDENTIAL_PROVIDER_FIELD_TYPE type)
{
    if (text == nullptr) return {};
    std::string shown = shownText(type, text);
    CoTaskMemFree(text);
    return shown;
}

HRESULT TileDriver::advise()
{
    const HRESULT result =
        invoke("Advise", std::nullopt, name_ + " events", [&] { return tile_->Advise(sink_.get()); });
    readFields();
    return result;
}

void TileDriver::readFields()
{
    for (const auto& descriptor : descriptors_) readField(descriptor);
}

void TileDriver::readField(const FieldDescriptor& descriptor)
{
    const DWORD id = descriptor.id;
    auto state = CPFS_HIDDEN;
    auto interactive = CPFIS_NONE;
    std::string output;
    const HRESULT stated = invoke("GetFieldState", id, {}, [&] {
        const HRESULT hr = tile_->GetFieldState(id, &state, &interactive);
        output = fieldStateText(state) + ", " + interactiveStateText(interactive);
        return hr;
    }, &output);
    if (SUCCEEDED(stated))
        screen_.change(id, [&](FieldView& field) {
            field.state = state;
            field.interactive = interactive;
        });

    switch (descriptor.type) {
    case CPFT_LARGE_TEXT:
    case CPFT_SMALL_TEXT:
    case CPFT_COMMAND_LINK:
    case CPFT_EDIT_TEXT:
    case CPFT_PASSWORD_TEXT: {
        LPWSTR value = nullptr;
        std::string text;
        const HRESULT read = invoke("GetStringValue", id, {}, [&] {
            const HRESULT hr = tile_->GetStringValue(id, &value);
            text = takeString(value, descriptor.type);
            output = value == nullptr ? std::string("null") : quoted(text);
            return hr;
        }, &output);
        if (SUCCEEDED(read)) screen_.change(id, [&](FieldView& field) { field.text = text; });
        break;
    }
    case CPFT_TILE_IMAGE: {
        HBITMAP bitmap = nullptr;
        std::optional<BitmapSize> size;
        const HRESULT read = invoke("GetBitmapValue", id, {}, [&] {
            const HRESULT hr = tile_->GetBitmapValue(id, &bitmap);
            size = bitmapSize(bitmap);
            if (size) DeleteObject(bitmap);
            output = bitmapText(size);
            return hr;
        }, &output);
        if (SUCCEEDED(read)) screen_.change(id, [&](FieldView& field) { field.bitmap = size; });
        break;
    }
    case CPFT_CHECKBOX: {
        BOOL checked = FALSE;
        LPWSTR label = nullptr;
        std::string text;
        const HRESULT read = invoke("GetCheckboxValue", id, {}, [&] {
            const HRESULT hr = tile_->GetCheckboxValue(id, &checked, &label);
            text = takeString(label, CPFT_CHECKBOX);
            output = checkboxText(checked != FALSE, text);
            return hr;
        }, &output);
        if (SUCCEEDED(read))
            screen_.change(id, [&](FieldView& field) {
                field.checked = checked != FALSE;
                field.text = text;
            });
        break;
    }
    case CPFT_COMBOBOX: {
        const ComboBoxCount counted = comboBoxCount(id);
        if (FAILED(counted.result)) break;
        std::vector<std::string> items;
        for (DWORD item = 0; item < counted.count; ++item) {
            const ComboBoxItem read = comboBoxItem(id, item);
            if (FAILED(read.result)) break;
            items.push_back(read.text.value_or(std::string()));
        }
        screen_.change(id, [&](FieldView& field) {
            field.items = items;
            field.selectedItem = counted.selected;
        });
        break;
    }
    case CPFT_SUBMIT_BUTTON: {
        DWORD adjacent = 0;
        const HRESULT read = invoke("GetSubmitButtonValue", id, {}, [&] {
            const HRESULT hr = tile_->GetSubmitButtonValue(id, &adjacent);
            output = adjacentFieldText(adjacent);
            return hr;
        }, &output);
        if (SUCCEEDED(read))
            screen_.change(id, [&](FieldView& field) { field.submitAdjacentTo = adjacent; });
        break;
    }
    default:
        break;
    }
}

HRESULT TileDriver::select()
{
    BOOL autoLogon = TRUE;
    std::string output;
    const HRESULT result = invoke("SetSelected", std::nullopt, {}, [&] {
        const HRESULT hr = tile_->SetSelected(&autoLogon);
        output = std::string("auto-logon ") + (autoLogon ? "TRUE" : "FALSE");
        return hr;
    }, &output);
    if (SUCCEEDED(result)) autoLogon_ = autoLogon != FALSE;
    return result;
}

HRESULT TileDriver::selectWithoutOutPointer()
{
    return invoke("SetSelected", std::nullopt, "null out pointer",
                  [&] { return tile_->SetSelected(nullptr); });
}

HRESULT TileDriver::deselect()
{
    return invoke("SetDeselected", std::nullopt, {}, [&] { return tile_->SetDeselected(); });
}

ComboBoxCount TileDriver::comboBoxCount(DWORD fieldId)
{
    ComboBoxCount answer;
    std::string output;
    answer.result = invoke("GetComboBoxValueCount", fieldId, {}, [&] {
        const HRESULT hr = tile_->GetComboBoxValueCount(fieldId, &answer.count, &answer.selected);
        output = std::to_string(answer.count) + " item(s), item " +
                 std::to_string(answer.selected) + " selected";
        return hr;
    }, &output);
    return answer;
}

ComboBoxItem TileDriver::comboBoxItem(DWORD fieldId, DWORD item)
{
    ComboBoxItem answer;
    std::string output;
    answer.result = invoke("GetComboBoxValueAt", fieldId, "item " + std::to_string(item), [&] {
        LPWSTR value = nullptr;
        const HRESULT hr = tile_->GetComboBoxValueAt(fieldId, item, &value);
        if (value != nullptr) answer.text = takeString(value, CPFT_COMBOBOX);
        output = answer.text ? quoted(*answer.text) : std::string("null");
        return hr;
    }, &output);
    return answer;
}

HRESULT TileDriver::setComboBoxSelectedValue(DWORD fieldId, DWORD item)
{
    const HRESULT result =
        invoke("SetComboBoxSelectedValue", fieldId, "item " + std::to_string(item),
               [&] { return tile_->SetComboBoxSelectedValue(fieldId, item); });
    if (SUCCEEDED(result))
        screen_.change(fieldId, [&](FieldView& field) { field.selectedItem = item; });
    return result;
}

HRESULT TileDriver::setCheckboxValue(DWORD fieldId, BOOL checked)
{
    const HRESULT result =
        invoke("SetCheckboxValue", fieldId, checked ? "checked" : "unchecked",
               [&] { return tile_->SetCheckboxValue(fieldId, checked); });
    if (SUCCEEDED(result))
        screen_.change(fieldId, [&](FieldView& field) { field.checked = checked != FALSE; });
    return result;
}

HRESULT TileDriver::unadvise()
{
    return invoke("UnAdvise", std::nullopt, {}, [&] { return tile_->UnAdvise(); });
}

ULONG TileDriver::release()
{
    released_ = true;
    const auto handle = log_.begin(CallDirection::ToModule, name_, "Release");
    try {
        const ULONG count = tile_->Release();
        log_.finishValue(handle, count);
        return count;
    } catch (const std::exception& e) {
        log_.finishEscaped(handle, e.what());
        throw;
    }
}

FieldView TileDriver::shown(DWORD fieldId) const
{
    for (const FieldView& field : screen_.fields())
        if (field.descriptor.id == fieldId) return field;
    return {};
}

TileDriverReport TileDriver::finish() const
{
    TileDriverReport report;
    report.liveBlocks = qvsim::liveCoTaskMemBlockList(startSerial_);
    report.coTaskMemReport = qvsim::coTaskMemReport(startSerial_);
    const auto faults = qvsim::coTaskMemFaults();
    if (faults.size() > startFaults_)
        report.coTaskMemFaults.assign(faults.begin() + static_cast<long>(startFaults_),
                                      faults.end());
    report.sinkReferencesKept = sink_->referencesHeldByModule();
    report.released = released_;
    return report;
}

}  // namespace qvlogonui
