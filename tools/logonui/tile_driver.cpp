/*
 * Runs LogonUI's calls on one tile, keeping a log of them and a screen view of its fields. Most
 * steps go through invoke(), which opens a log record, calls the tile and closes the record with
 * the result or the exception. For field and combo box reads the driver passes itself to the
 * reading functions, and call() and takeString() do the recording and freeing. The constructor
 * notes the task memory serial and fault count, and finish() reports only what came after them.
 */
#include "tools/logonui/tile_driver.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "platform/ole32.h"

namespace qvlogonui {

std::vector<std::string> TileDriverReport::problems() const
{
    std::vector<std::string> found;
    if (!liveBlocks.empty()) found.push_back(coTaskMemReport);
    for (const auto& fault : coTaskMemFaults) found.push_back(qvsim::coTaskMemFaultText(fault));
    // The number is the sink's count less the host's own reference: a count of 3 gives 2, and a
    // count of 0 gives -1, which is reported as well.
    if (sinkReferencesKept != 0)
        found.push_back("the tile keeps " + std::to_string(sinkReferencesKept) +
                        " reference(s) to the events sink");
    if (!released) found.push_back("the tile was not released");
    return found;
}

// Members are built in the order the header declares them, so descriptors_ is filled before
// screen_ reads it, and log_ and screen_ exist before the sink takes references to them.
// Reordering the declarations would break this.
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
    // The members are destroyed only after this body, so the tile can still reach its sink while
    // it is being released. UnAdvise is not called here; a caller that wants it must call
    // unadvise() first.
    if (!released_) {
        try {
            release();
        } catch (...) {
            // Recorded on the call; a destructor lets nothing out.
        }
    }
}

// `output` is read only after `call` has returned, so the callable can fill the string it points
// to. The text reaches the log only with a success code.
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
    // The text is copied, and masked for a password field, before the tile's buffer is freed.
    std::string shown = shownText(type, text);
    CoTaskMemFree(text);
    return shown;
}

HRESULT TileDriver::advise()
{
    const HRESULT result =
        invoke("Advise", std::nullopt, name_ + " events", [&] { return tile_->Advise(sink_.get()); });
    // The fields are read even when Advise failed; the caller still gets Advise's result.
    readFields();
    return result;
}

void TileDriver::readFields()
{
    for (const auto& descriptor : descriptors_) readField(tile_, descriptor, screen_, *this);
}

HRESULT TileDriver::call(const char* method, DWORD fieldId, std::string arguments,
                         const std::function<HRESULT()>& call,
                         const std::function<std::string()>& output)
{
    std::string described;
    return invoke(method, fieldId, std::move(arguments), [&] {
        const HRESULT hr = call();
        // `output` may look at values that only a successful call has set, so it is skipped on
        // failure. It runs inside invoke(), so an exception from it is recorded on the same call.
        if (SUCCEEDED(hr)) described = output();
        return hr;
    }, &described);
}

HRESULT TileDriver::select()
{
    // Starts as TRUE, so a tile that succeeds without writing its answer is recorded as asking for
    // auto-logon.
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
    return readComboBoxCount(tile_, fieldId, *this);
}

ComboBoxItem TileDriver::comboBoxItem(DWORD fieldId, DWORD item)
{
    return readComboBoxItem(tile_, fieldId, item, *this);
}

HRESULT TileDriver::setComboBoxSelectedValue(DWORD fieldId, DWORD item)
{
    const HRESULT result =
        invoke("SetComboBoxSelectedValue", fieldId, "item " + std::to_string(item),
               [&] { return tile_->SetComboBoxSelectedValue(fieldId, item); });
    // The view changes only once the tile has accepted the item. Changes the tile pushed through
    // the sink during the call are already applied, and this one is written over them.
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
    // Set before the call, so that a Release that throws is not repeated by the destructor.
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
    // A thread the module left running on purpose (a name lookup that lost its race, a late log
    // line) may hold a block for a moment while the driver looks. A leaked block stays live and a
    // passing one goes, so live blocks get a moment to go before they count.
    report.liveBlocks = qvsim::liveCoTaskMemBlockList(startSerial_);
    // At most 100 looks, 10 ms apart: about one second in the worst case, and no wait at all when
    // nothing is live.
    for (int look = 0; look < 100 && !report.liveBlocks.empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        report.liveBlocks = qvsim::liveCoTaskMemBlockList(startSerial_);
    }
    report.coTaskMemReport = qvsim::coTaskMemReport(startSerial_);
    const auto faults = qvsim::coTaskMemFaults();
    // The fault list covers more than this driver's lifetime. With 3 faults at construction and 5
    // now, the entries at index 3 and 4 are copied.
    if (faults.size() > startFaults_)
        report.coTaskMemFaults.assign(faults.begin() + static_cast<long>(startFaults_),
                                      faults.end());
    report.sinkReferencesKept = sink_->referencesHeldByModule();
    report.released = released_;
    return report;
}

}  // namespace qvlogonui
