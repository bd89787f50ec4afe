// The LogonUI stand-in driving one tile that its caller made, without a provider: the tile is
// handed over with one reference, which the driver gives back in release(). Each step is one of
// LogonUI's calls on the tile, recorded with its thread in the driver's call log, next to the
// calls the tile makes into its events sink (which also change the driver's screen of the tile).
//
// advise() makes the sink over the descriptors given, calls Advise and reads every field as
// LogonUI does when it gets a tile; the other steps are single calls. Strings the tile hands out
// are freed with CoTaskMemFree, as LogonUI does. finish() gives the end checks: COM task memory
// allocated while the driver lived and still live, frees that freed nothing, and references to
// the sink the tile still holds.
//
// The steps are to be called from one thread, LogonUI's; the tile may call the sink from any
// thread. An exception that leaves the tile is recorded on its call and thrown again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/sim/memory.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/field_reads.h"
#include "tools/logonui/sinks.h"
#include "tools/logonui/tile_screen.h"

namespace qvlogonui {

// What GetSerialization handed out. The packed block is copied, wiped and freed as LogonUI frees
// it; `blockHandedOut` says whether the tile left a buffer in the serialization.
struct SerializationAnswer {
    HRESULT result = E_FAIL;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    std::optional<std::string> statusText;  // none: the tile set no text
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    ULONG package = 0;
    GUID providerClsid{};
    bool blockHandedOut = false;
    ULONG size = 0;                  // the size the serialization reports
    std::vector<std::uint8_t> block;  // the packed bytes
};

struct TileDriverReport {
    std::vector<qvsim::CoTaskMemBlock> liveBlocks;  // allocated while the driver lived
    std::string coTaskMemReport;
    std::vector<qvsim::CoTaskMemFaultReport> coTaskMemFaults;
    long sinkReferencesKept = 0;
    bool released = false;  // the driver's reference was given back

    // "2 CoTaskMem blocks left", "the tile keeps 1 reference to the events sink", ...
    std::vector<std::string> problems() const;
    bool clean() const { return problems().empty(); }
};

// The field reads are LogonUI's (field_reads.h), recorded in the driver's log.
class TileDriver final : private FieldCalls {
public:
    // Takes over one reference of `tile`. The sink offers ICredentialProviderCredentialEvents2
    // with `offerEvents2`.
    TileDriver(ICredentialProviderCredential* tile, std::vector<FieldDescriptor> descriptors,
               bool offerEvents2, std::string name = "tile 0");
    // Releases the tile when release() has not run.
    ~TileDriver();
    TileDriver(const TileDriver&) = delete;
    TileDriver& operator=(const TileDriver&) = delete;

    // Advise with the sink, then the field reads.
    HRESULT advise();
    // Reads every field again (state and value), as LogonUI does for a tile it gets.
    void readFields();
    // SetSelected; the auto-logon answer is kept in autoLogon().
    HRESULT select();
    HRESULT deselect();
    ComboBoxCount comboBoxCount(DWORD fieldId);
    ComboBoxItem comboBoxItem(DWORD fieldId, DWORD item);
    HRESULT setComboBoxSelectedValue(DWORD fieldId, DWORD item);
    HRESULT setCheckboxValue(DWORD fieldId, BOOL checked);
    HRESULT unadvise();
    // Gives the driver's reference back; the tile's answer.
    ULONG release();

    // Calls with a null out pointer, for the tiles' argument checks.
    HRESULT selectWithoutOutPointer();
    // The logon attempt (tile_driver_attempt.cpp): Connect with the status sink given (through
    // the tile's IConnectableCredentialProviderCredential), GetSerialization, and
    // GetSerialization with a null serialization pointer.
    HRESULT connect(IQueryContinueWithStatus* status);
    SerializationAnswer getSerialization();
    HRESULT getSerializationWithoutOutPointer();

    std::optional<bool> autoLogon() const { return autoLogon_; }
    CallLog& log() { return log_; }
    const TileScreen& screen() const { return screen_; }
    CredentialEventsSink& sink() { return *sink_; }
    // The view LogonUI keeps of one field; an empty view for an unknown id.
    FieldView shown(DWORD fieldId) const;
    // The end checks as they stand now.
    TileDriverReport finish() const;

private:
    template <class Call>
    HRESULT invoke(const char* method, std::optional<DWORD> fieldId, std::string arguments,
                   Call&& call, std::string* output = nullptr);
    HRESULT call(const char* method, DWORD fieldId, std::string arguments,
                 const std::function<HRESULT()>& call,
                 const std::function<std::string()>& output) override;
    std::string takeString(LPWSTR text, CREDENTIAL_PROVIDER_FIELD_TYPE type) override;

    ICredentialProviderCredential* tile_;
    std::string name_;
    std::vector<FieldDescriptor> descriptors_;
    CallLog log_;
    TileScreen screen_;
    std::unique_ptr<CredentialEventsSink> sink_;
    std::optional<bool> autoLogon_;
    bool released_ = false;
    std::uint64_t startSerial_;
    std::size_t startFaults_;
};

}  // namespace qvlogonui
