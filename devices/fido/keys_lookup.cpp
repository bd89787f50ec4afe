/*
 * Builds the list of reachable keys in two stages: getAllDeviceInfo copies libfido2's USB manifest
 * and appends the NFC readers, then keys_lookup filters that list. Filtering means opening a USB
 * key, so it happens only when a filter is asked for; NFC entries pass through unopened and may
 * therefore not meet the filter. A manifest failure ends the lookup, while a failing reader
 * listing does not.
 */
#include "devices/fido/keys_lookup.h"

#include <fido.h>

#include <string>

#include "devices/fido/fido_exception.h"
#include "devices/fido/fido_init.h"
#include "devices/fido/nfc_readers.h"
#include "devices/fido/usb_device.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/tile_lock_check.h"

namespace nc::fido::helper {
namespace {

// Serves both as the size of the allocated list and as the manifest's limit, so further USB keys
// are not reported.
constexpr std::size_t MAXIMUM_USB_KEYS = 64;

// libfido2 may hand back null for a missing string, and building a std::string from null is
// undefined behaviour.
std::string textOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// libfido2's device list, freed on every way out.
class DeviceInfoList {
public:
    explicit DeviceInfoList(std::size_t size) : size_(size)
    {
        list_ = fido_dev_info_new(size);
        if (list_ == nullptr)
            throwFidoException("fido_dev_info_new", FIDO_OK, "Unable to create new list of devices");
    }
    // Needs the same size that the list was allocated with; when the constructor throws, this does
    // not run and there is nothing to free.
    ~DeviceInfoList() { fido_dev_info_free(&list_, size_); }
    DeviceInfoList(const DeviceInfoList&) = delete;
    DeviceInfoList& operator=(const DeviceInfoList&) = delete;

    fido_dev_info_t* get() const noexcept { return list_; }

private:
    fido_dev_info_t* list_ = nullptr;
    std::size_t size_;
};

void appendUsbKeys(std::size_t maximum, std::vector<DeviceInfo>& devices)
{
    const DeviceInfoList list(maximum);
    std::size_t found = 0;
    if (const int r = fido_dev_info_manifest(list.get(), maximum, &found); r != FIDO_OK) {
        logFidoError(r, "fido_dev_info_manifest");
        throwFidoException("fido_dev_info_manifest", r, "Unable to get devices manifest");
    }
    for (std::size_t i = 0; i < found; ++i) {
        const fido_dev_info_t* entry = fido_dev_info_ptr(list.get(), i);
        // The strings are copied into the entry because libfido2's belong to the list, which is
        // freed on return.
        devices.push_back({textOrEmpty(fido_dev_info_path(entry)), fido_dev_info_vendor(entry),
                           fido_dev_info_product(entry),
                           textOrEmpty(fido_dev_info_manufacturer_string(entry)),
                           textOrEmpty(fido_dev_info_product_string(entry)), "usb"});
    }
}

void appendNfcReaders(std::vector<DeviceInfo>& devices)
{
    try {
        for (std::string& reader : custom_ctap::listNfcReaders())
            devices.push_back({std::move(reader), 0, 0, "", "", "nfc"});
    } catch (const nc::Exception& e) {
        logging::warn("Unable to list nfc readers. Error: ", e.what());
    }
}

// Opens the USB key and tells whether it passes the filters asked for.
bool passesFilters(const DeviceInfo& info, bool fido2Only, bool hmacSecretOnly)
{
    Device device(info);
    device.connect();
    if (fido2Only && !device.is_fido2()) return false;
    if (hmacSecretOnly && !device.has_extension("hmac-secret")) return false;
    return true;
}

}  // namespace

std::vector<DeviceInfo> getAllDeviceInfo(std::size_t maximumUsbKeys)
{
    QV_TRACE(logging::DEBUG);
    checkNoTileLockHeld("FIDO2 device discovery");
    detail::initialiseFidoLibrary();
    std::vector<DeviceInfo> devices;
    appendUsbKeys(maximumUsbKeys, devices);
    appendNfcReaders(devices);
    return devices;
}

KeysLookupResult keys_lookup(bool fido2Only, bool hmacSecretOnly)
{
    QV_TRACE(logging::DEBUG);
    KeysLookupResult result;
    for (DeviceInfo& info : getAllDeviceInfo(MAXIMUM_USB_KEYS)) {
        // With fido2Only, one FIDO2 USB key, one U2F-only USB key and one NFC reader give
        // openedUsb 1, unopened 1 and two devices; the dropped key is counted nowhere.
        if (info.transport == "usb" && (fido2Only || hmacSecretOnly)) {
            if (!passesFilters(info, fido2Only, hmacSecretOnly)) continue;
            ++result.openedUsb;
        } else {
            ++result.unopened;
        }
        result.devices.push_back(std::move(info));
    }
    return result;
}

}  // namespace nc::fido::helper
