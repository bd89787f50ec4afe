// The driver's steps of a logon attempt: Connect and GetSerialization as LogonUI calls them, with
// the serialization's block taken over (copied, wiped and freed) and the status text freed.
#include <cstring>
#include <string>

#include "platform/ole32.h"
#include "tools/logonui/tile_driver.h"

namespace qvlogonui {

namespace {

// Does for this file what TileDriver::invoke does in tile_driver.cpp, where that template's body
// is out of reach for code compiled here. It logs no output text, only the result or the
// exception.
template <class Call>
HRESULT recorded(CallLog& log, const std::string& name, const char* method, std::string arguments,
                 Call&& call)
{
    const auto handle = log.begin(CallDirection::ToModule, name, method, std::nullopt,
                                  std::move(arguments));
    HRESULT result = E_FAIL;
    try {
        result = call();
    } catch (const std::exception& e) {
        log.finishEscaped(handle, e.what());
        throw;
    } catch (...) {
        log.finishEscaped(handle, "an exception of unknown type");
        throw;
    }
    log.finish(handle, result);
    return result;
}

}  // namespace

HRESULT TileDriver::connect(IQueryContinueWithStatus* status)
{
    IConnectableCredentialProviderCredential* connectable = nullptr;
    // This query is not logged, so a tile without the interface leaves no Connect record, and the
    // caller gets the query's own error.
    const HRESULT offered = tile_->QueryInterface(IID_IConnectableCredentialProviderCredential,
                                                  reinterpret_cast<void**>(&connectable));
    if (FAILED(offered) || connectable == nullptr) return offered;
    const HRESULT result = recorded(log_, name_, "Connect", {}, [&] {
        return connectable->Connect(status);
    });
    // Gives back the reference QueryInterface added; the driver's own on tile_ stays.
    connectable->Release();
    return result;
}

SerializationAnswer TileDriver::getSerialization()
{
    SerializationAnswer answer;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    LPWSTR text = nullptr;
    // The struct's defaults are answers a tile could really give. Starting from -1 keeps an output
    // the tile never wrote from passing for one of them.
    answer.response = static_cast<CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE>(-1);
    answer.icon = static_cast<CREDENTIAL_PROVIDER_STATUS_ICON>(-1);
    answer.result = recorded(log_, name_, "GetSerialization", {}, [&] {
        return tile_->GetSerialization(&answer.response, &serialization, &text, &answer.icon);
    });
    // The outputs are taken over whatever the result was, so a text or block handed out along with
    // a failure is freed too. CPFT_SMALL_TEXT makes shownText() return the text unmasked.
    if (text != nullptr) {
        answer.statusText = shownText(CPFT_SMALL_TEXT, text);
        CoTaskMemFree(text);
    }
    answer.package = serialization.ulAuthenticationPackage;
    answer.providerClsid = serialization.clsidCredentialProvider;
    // Kept apart from the block: a tile that reports 24 bytes with a null buffer gives size 24,
    // blockHandedOut false and an empty block.
    answer.size = serialization.cbSerialization;
    answer.blockHandedOut = serialization.rgbSerialization != nullptr;
    if (serialization.rgbSerialization != nullptr) {
        // The order matters: the bytes are copied first, then overwritten with zeros, and only
        // then is the buffer freed.
        answer.block.assign(serialization.rgbSerialization,
                            serialization.rgbSerialization + serialization.cbSerialization);
        std::memset(serialization.rgbSerialization, 0, serialization.cbSerialization);
        CoTaskMemFree(serialization.rgbSerialization);
    }
    return answer;
}

HRESULT TileDriver::getSerializationWithoutOutPointer()
{
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response{};
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon{};
    const HRESULT result =
        recorded(log_, name_, "GetSerialization", "null serialization pointer", [&] {
            return tile_->GetSerialization(&response, nullptr, &text, &icon);
        });
    // The tile may set a text even when it refuses the null pointer; left unfreed, it would count
    // as a live block in finish().
    if (text != nullptr) CoTaskMemFree(text);
    return result;
}

}  // namespace qvlogonui
