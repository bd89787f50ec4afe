#include "tools/logonui/session.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "platform/kernel32.h"
#include "platform/module_thread.h"
#include "platform/ole32.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/system_info.h"
#include "platform/text.h"
#include "platform/wingdi.h"
#include "tools/logonui/field_reads.h"
#include "tools/logonui/reader_cards.h"
#include "tools/logonui/registered_providers.h"
#include "tools/logonui/signin_clock.h"
#include "tools/logonui/sinks.h"

namespace qvlogonui {
namespace {

// Thrown by the host when an exception left the module; ends the step.
struct ModuleFault {};

// LogonUI offers the tile events of Windows 8 (ICredentialProviderCredentialEvents2) from
// version 6.2 on.
bool offersEvents2()
{
    const auto version = qvsim::osVersionRecord();
    return version.majorVersion > 6 || (version.majorVersion == 6 && version.minorVersion >= 2);
}

// The size of the COM task memory block at `address`; none when no live block starts there.
std::optional<std::size_t> coTaskMemBlockSize(const void* address)
{
    for (const auto& block : qvsim::liveCoTaskMemBlockList())
        if (block.address == address) return block.size;
    return std::nullopt;
}

std::string lowerHex(const BYTE* bytes, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

// "package 9, {...}, 98 bytes"
std::string describe(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization)
{
    return "package " + std::to_string(serialization.ulAuthenticationPackage) + ", " +
           guidText(serialization.clsidCredentialProvider) + ", " +
           std::to_string(serialization.cbSerialization) + " bytes";
}

bool shownInSelectedTile(const FieldView& field)
{
    return field.state == CPFS_DISPLAY_IN_SELECTED_TILE || field.state == CPFS_DISPLAY_IN_BOTH;
}

}  // namespace

std::string serializationLine(const ReceivedSerialization& serialization)
{
    std::string line = "serialization " + serialization.method +
                       " package=" + std::to_string(serialization.package) +
                       " clsid=" + guidText(serialization.clsid) +
                       " size=" + std::to_string(serialization.size);
    if (!serialization.hex.empty()) line += " hex=" + serialization.hex;
    return line;
}

std::string responseText(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response)
{
    switch (response) {
    case CPGSR_NO_CREDENTIAL_NOT_FINISHED: return "CPGSR_NO_CREDENTIAL_NOT_FINISHED";
    case CPGSR_NO_CREDENTIAL_FINISHED: return "CPGSR_NO_CREDENTIAL_FINISHED";
    case CPGSR_RETURN_CREDENTIAL_FINISHED: return "CPGSR_RETURN_CREDENTIAL_FINISHED";
    case CPGSR_RETURN_NO_CREDENTIAL_FINISHED: return "CPGSR_RETURN_NO_CREDENTIAL_FINISHED";
    }
    return std::to_string(static_cast<int>(response));
}

std::string statusIconText(CREDENTIAL_PROVIDER_STATUS_ICON icon)
{
    switch (icon) {
    case CPSI_NONE: return "CPSI_NONE";
    case CPSI_ERROR: return "CPSI_ERROR";
    case CPSI_WARNING: return "CPSI_WARNING";
    case CPSI_SUCCESS: return "CPSI_SUCCESS";
    }
    return std::to_string(static_cast<int>(icon));
}

std::vector<std::string> SessionReport::problems() const
{
    std::vector<std::string> found;
    if (!loadError.empty()) found.push_back("the module could not be loaded: " + loadError);
    if (!escaped.empty()) found.push_back("an exception left the module: " + escaped);
    if (busyModuleThreads > 0)
        found.push_back("the module is busy: " + std::to_string(busyModuleThreads) +
                        " thread(s) of the module still running");
    if (completionRoutineDue)
        found.push_back("the module is busy: the biometric framework's thread runs a completion "
                        "routine or has one to deliver");
    if (canUnloadNow && *canUnloadNow != S_OK)
        found.push_back("DllCanUnloadNow answered " + hresultText(*canUnloadNow) +
                        " after the last release");
    if (!liveBlocks.empty()) found.push_back(coTaskMemReport);
    for (const auto& fault : coTaskMemFaults) found.push_back(qvsim::coTaskMemFaultText(fault));
    if (sinkReferencesKept > 0)
        found.push_back("the module still holds " + std::to_string(sinkReferencesKept) +
                        " reference(s) to the host's event sinks");
    if (userArrayReferences != 0)
        found.push_back("the module did not give the user array back: " + userArrayReport);
    if (bitmapsLeft > 0)
        found.push_back(std::to_string(bitmapsLeft) + " bitmap(s) made during the session were "
                                                       "not deleted");
    found.insert(found.end(), serializationFaults.begin(), serializationFaults.end());
    return found;
}

// One tile the host holds, with its events sink and what it shows.
struct HostTile {
    std::string name;                                 // "tile 0"
    ICredentialProviderCredential* credential = nullptr;  // the host's reference
    std::unique_ptr<TileScreen> screen;
    std::unique_ptr<CredentialEventsSink> sink;
    bool advised = false;
    bool selected = false;
    // When its last SetSelected returned, on the session's count of returned selections: of
    // two selections that overlapped, the one that returned last stands.
    std::uint64_t selectedAt = 0;
    std::optional<bool> autoLogon;
};

class Session::Impl {
public:
    explicit Impl(SessionOptions options)
        : options(std::move(options)), readerCards(this->options.readerCards), providerSink(log)
    {
    }

    // ---- Calls into the module ------------------------------------------------------------------

    // Runs `call` as the call recorded under `handle`; an exception leaving it is recorded and
    // ends the step with ModuleFault.
    template <class Call>
    auto guarded(std::size_t handle, Call&& call)
    {
        try {
            if (!aroundModuleCall) return call();
            std::optional<decltype(call())> result;
            aroundModuleCall([&] { result = call(); });
            return *result;
        } catch (const std::exception& e) {
            escape(handle, e.what());
        } catch (...) {
            escape(handle, "an exception of unknown type");
        }
    }

    // A wait of this thread for a call into the module on another thread (or for the moment to
    // make one): it passes through the wrapper as a call would.
    template <class Wait>
    void waitForCallElsewhere(Wait&& wait)
    {
        if (aroundModuleCall)
            aroundModuleCall([&] { wait(); });
        else
            wait();
    }

    [[noreturn]] void escape(std::size_t handle, const std::string& what)
    {
        log.finishEscaped(handle, what);
        if (report.escaped.empty()) report.escaped = what;
        faulted = true;
        throw ModuleFault{};
    }

    // A call that returns an HRESULT; `output` describes the out-parameters after success.
    template <class Call, class Output>
    HRESULT invoke(const std::string& object, const char* method, std::optional<DWORD> fieldId,
                   std::string arguments, Call&& call, Output&& output)
    {
        const auto handle =
            log.begin(CallDirection::ToModule, object, method, fieldId, std::move(arguments));
        const HRESULT result = guarded(handle, std::forward<Call>(call));
        log.finish(handle, result, SUCCEEDED(result) ? output() : std::string());
        return result;
    }

    template <class Call>
    HRESULT invoke(const std::string& object, const char* method, std::optional<DWORD> fieldId,
                   std::string arguments, Call&& call)
    {
        return invoke(object, method, fieldId, std::move(arguments), std::forward<Call>(call),
                      [] { return std::string(); });
    }

    void release(const std::string& object, IUnknown* unknown)
    {
        const auto handle = log.begin(CallDirection::ToModule, object, "Release");
        log.finishValue(handle, guarded(handle, [&] { return unknown->Release(); }));
    }

    // Frees a string the module handed over.
    std::string takeString(LPWSTR text, CREDENTIAL_PROVIDER_FIELD_TYPE type)
    {
        if (text == nullptr) return {};
        std::string shown = shownText(type, text);
        CoTaskMemFree(text);
        ++report.blocksReceived;
        return shown;
    }

    bool callDllMain(DWORD reason)
    {
        if (dllMain == nullptr) return true;
        const auto handle = log.begin(CallDirection::ToModule, "module", "DllMain", std::nullopt,
                                      reason == DLL_PROCESS_ATTACH ? "DLL_PROCESS_ATTACH"
                                                                   : "DLL_PROCESS_DETACH");
        const BOOL result = guarded(handle, [&] { return dllMain(library, reason, nullptr); });
        log.finishValue(handle, result, result ? "TRUE" : "FALSE");
        return result != FALSE;
    }

    // ---- Steps ----------------------------------------------------------------------------------

    bool load()
    {
        if (library != nullptr || finished) return false;
        signInClock.loading();
        library = dlopen(options.modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* error = dlerror();
            report.loadError = error != nullptr ? error : "dlopen failed";
            return false;
        }
        dllMain = reinterpret_cast<DllMainFunction>(dlsym(library, "DllMain"));
        getClassObject =
            reinterpret_cast<DllGetClassObjectFunction>(dlsym(library, "DllGetClassObject"));
        canUnloadNow = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(library, "DllCanUnloadNow"));
        if (getClassObject == nullptr) {
            report.loadError = "the module exports no DllGetClassObject";
            dlclose(std::exchange(library, nullptr));
            return false;
        }
        if (!callDllMain(DLL_PROCESS_ATTACH)) {
            // As the Windows loader does: the library is told to detach and unloaded again.
            report.loadError = "DllMain refused DLL_PROCESS_ATTACH";
            callDllMain(DLL_PROCESS_DETACH);
            dlclose(std::exchange(library, nullptr));
            return false;
        }
        attached = true;
        return true;
    }

    IClassFactory* classFactory()
    {
        IClassFactory* factory = nullptr;
        const HRESULT got = invoke(
            "module", "DllGetClassObject", std::nullopt,
            guidText(options.providerClsid) + ", IID_IClassFactory",
            [&] {
                return getClassObject(options.providerClsid, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory));
            },
            [&] { return factory != nullptr ? std::string() : std::string("null factory"); });
        return SUCCEEDED(got) ? factory : nullptr;
    }

    bool filter()
    {
        if (!attached || provider != nullptr || filtered || faulted) return false;
        const auto registered = registeredProviders();
        if (!registered) return false;
        filtered.emplace();
        std::vector<CLSID> clsids;
        std::vector<BOOL> allow;
        for (std::size_t i = 0; i < registered->size(); ++i) {
            const BOOL start =
                i < options.filterStartValues.size() ? options.filterStartValues[i] : TRUE;
            filtered->providers.push_back({(*registered)[i].clsid, (*registered)[i].name, start,
                                           TRUE});
            clsids.push_back((*registered)[i].clsid);
            allow.push_back(start);
        }

        IClassFactory* factory = classFactory();
        if (factory == nullptr) return false;
        ICredentialProviderFilter* made = nullptr;
        const HRESULT created = invoke(
            "factory", "CreateInstance", std::nullopt, "null, IID_ICredentialProviderFilter",
            [&] {
                return factory->CreateInstance(nullptr, IID_ICredentialProviderFilter,
                                               reinterpret_cast<void**>(&made));
            },
            [&] { return made != nullptr ? std::string() : std::string("null filter"); });
        release("factory", factory);
        if (FAILED(created) || made == nullptr) return false;

        const auto count = static_cast<DWORD>(clsids.size());
        // Empty lists still pass arrays, as LogonUI always does.
        GUID noClsid{};
        BOOL noAllow = FALSE;
        GUID* clsidArray = clsids.empty() ? &noClsid : clsids.data();
        BOOL* allowArray = allow.empty() ? &noAllow : allow.data();
        const HRESULT result = invoke(
            "filter", "Filter", std::nullopt,
            scenarioText(options.scenario) + ", " + hexText(options.scenarioFlags) + ", " +
                std::to_string(count) + " provider(s)",
            [&] {
                return made->Filter(options.scenario, options.scenarioFlags, clsidArray,
                                    allowArray, count);
            },
            [&] { return allowText(allow); });
        filtered->result = result;
        if (SUCCEEDED(result))
            for (std::size_t i = 0; i < allow.size(); ++i) filtered->providers[i].allowed = allow[i];
        try {
            updateRemoteCredential(made);
        } catch (const ModuleFault&) {
            release("filter", made);
            throw;
        }
        release("filter", made);
        return SUCCEEDED(result);
    }

    // "TRUE, FALSE, ..." of rgbAllow.
    static std::string allowText(const std::vector<BOOL>& allow)
    {
        std::string text;
        for (const BOOL value : allow) {
            if (!text.empty()) text += ", ";
            text += value == TRUE ? "TRUE" : value == FALSE ? "FALSE" : std::to_string(value);
        }
        return text;
    }

    bool providerHidden() const
    {
        if (!filtered || !filtered->result || FAILED(*filtered->result)) return false;
        for (const auto& entry : filtered->providers)
            if (entry.clsid == options.providerClsid && entry.allowed == FALSE) return true;
        return false;
    }

    bool createProvider()
    {
        if (!attached || provider != nullptr || faulted) return false;
        IClassFactory* factory = classFactory();
        if (factory == nullptr) return false;

        ICredentialProvider* created = nullptr;
        const HRESULT made = invoke(
            "factory", "CreateInstance", std::nullopt, "null, IID_ICredentialProvider",
            [&] {
                return factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                               reinterpret_cast<void**>(&created));
            },
            [&] { return created != nullptr ? std::string() : std::string("null provider"); });
        release("factory", factory);
        if (FAILED(made) || created == nullptr) return false;
        provider = created;
        return true;
    }

    bool setUsageScenario()
    {
        if (provider == nullptr || faulted) return false;
        const HRESULT result = invoke(
            "provider", "SetUsageScenario", std::nullopt,
            scenarioText(options.scenario) + ", " + hexText(options.scenarioFlags),
            [&] { return provider->SetUsageScenario(options.scenario, options.scenarioFlags); });
        if (FAILED(result)) {
            // LogonUI does not use a provider that refuses the scenario.
            release("provider", std::exchange(provider, nullptr));
            return false;
        }
        scenarioSet = true;
        handRemoteSerialization();
        handCredUIIncoming();
        return true;
    }

    // ---- The credential dialog's incoming credential --------------------------------------------

    // SetSerialization with the caller's credential, packed by the host; the block is zeroed and
    // freed right after the call, whatever the provider answered.
    void handCredUIIncoming()
    {
        if (!options.credUIIncoming || credUIIn) return;
        credUIIn.emplace();
        if (options.scenario != CPUS_CREDUI) {
            credUIIn->error = "only the credential dialog (CPUS_CREDUI) takes an incoming credential";
            return;
        }
        NTSTATUS failure = STATUS_SUCCESS;
        const auto package = lookUpNegotiatePackage(failure);
        if (!package) {
            credUIIn->error = "the LSA gave no Negotiate package: " + ntStatusText(failure);
            return;
        }
        SecretBytes block;
        try {
            block = packIncomingCredential(*options.credUIIncoming);
        } catch (const CredUIPackingError& e) {
            credUIIn->error = e.what();
            return;
        }
        credUIIn->package = *package;
        credUIIn->size = static_cast<ULONG>(block.size());
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION incoming{*package, GUID_NULL,
                                                                     credUIIn->size, block.data()};
        credUIIn->setSerialization =
            invoke("provider", "SetSerialization", std::nullopt,
                   "the caller's credential: " + describe(incoming),
                   [&] { return provider->SetSerialization(&incoming); });
    }

    // ---- The remote logon -----------------------------------------------------------------------

    // Makes the remote logon's block once; false without one, or when it could not be made.
    bool prepareRemote()
    {
        if (!options.remoteLogon) return false;
        if (remote) return remote->error.empty();
        remote.emplace();
        NTSTATUS failure = STATUS_SUCCESS;
        const auto package = lookUpNegotiatePackage(failure);
        if (!package) {
            remote->error = "the LSA gave no Negotiate package: " + ntStatusText(failure);
            return false;
        }
        try {
            remoteIn = packRemoteLogon(*options.remoteLogon);
        } catch (const RemotePackingError& e) {
            remote->error = e.what();
            return false;
        }
        remote->package = *package;
        remote->clsid = options.remoteClsid;
        remote->size = static_cast<ULONG>(remoteIn.size());
        return true;
    }

    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION remoteSerialization()
    {
        return {remote->package, options.remoteClsid, remote->size, remoteIn.data()};
    }

    void updateRemoteCredential(ICredentialProviderFilter* filter)
    {
        if (!prepareRemote()) return;
        const auto in = remoteSerialization();
        remoteOut = {};
        const HRESULT result = invoke(
            "filter", "UpdateRemoteCredential", std::nullopt, describe(in) + ", empty out",
            [&] { return filter->UpdateRemoteCredential(&in, &remoteOut); },
            [&] {
                return remoteOut.rgbSerialization != nullptr ? "out: " + describe(remoteOut)
                                                             : std::string("out empty");
            });
        remote->updateRemoteCredential = result;
        // After a failure LogonUI reads nothing of the out.
        if (FAILED(result)) remoteOut = {};
        if (remoteOut.rgbSerialization != nullptr)
            remote->out = receive("UpdateRemoteCredential", remoteOut);
    }

    // SetSerialization with the filter's out when it names the provider, else with the logon
    // itself when that does; then the out goes.
    void handRemoteSerialization()
    {
        if (!prepareRemote()) return;
        const auto in = remoteSerialization();
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* chosen = nullptr;
        if (remote->out && remote->out->fault.empty() &&
            remoteOut.clsidCredentialProvider == options.providerClsid) {
            chosen = &remoteOut;
            remote->handed = RemoteOutcome::Handed::Out;
        } else if (options.remoteClsid == options.providerClsid) {
            chosen = &in;
            remote->handed = RemoteOutcome::Handed::In;
        }
        if (chosen != nullptr) {
            const std::string what =
                chosen == &in ? "the remote logon: " : "the filter's out: ";
            remote->setSerialization =
                invoke("provider", "SetSerialization", std::nullopt, what + describe(*chosen),
                       [&] { return provider->SetSerialization(chosen); });
        }
        dropSerialization(remoteOut);
    }

    // ---- Serializations received ----------------------------------------------------------------

    // What the host notes of a serialization the module handed back; its bytes are read only
    // when its block holds them all.
    ReceivedSerialization receive(const std::string& method,
                                  const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& received)
    {
        ReceivedSerialization noted{method, received.ulAuthenticationPackage,
                                    received.clsidCredentialProvider, received.cbSerialization,
                                    {}, {}};
        const auto size = coTaskMemBlockSize(received.rgbSerialization);
        if (!size)
            noted.fault = "its buffer is no live COM task memory block";
        else if (*size < received.cbSerialization)
            noted.fault = "cbSerialization is " + std::to_string(received.cbSerialization) +
                          " but its block has " + std::to_string(*size) + " bytes";
        if (!noted.fault.empty())
            report.serializationFaults.push_back(method + " handed a serialization that cannot "
                                                          "be read: " + noted.fault);
        else if (options.keepSerializationBytes)
            noted.hex = lowerHex(received.rgbSerialization, received.cbSerialization);
        return noted;
    }

    // Zeroes the block of a received serialization and frees it, as LogonUI does.
    void dropSerialization(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& received)
    {
        if (received.rgbSerialization != nullptr) {
            if (const auto size = coTaskMemBlockSize(received.rgbSerialization))
                wipeBytes(received.rgbSerialization, *size);
            CoTaskMemFree(received.rgbSerialization);
            ++report.blocksReceived;
        }
        received = {};
    }

    // Hands the provider the users LogonUI lists, before Advise, as LogonUI does from Windows 8
    // on (the interface is Windows 8's).
    bool userArray()
    {
        if (!scenarioSet || provider == nullptr || faulted || users != nullptr ||
            !options.playUserArray || !offersEvents2())
            return false;
        ICredentialProviderSetUserArray* setter = nullptr;
        const HRESULT asked = invoke(
            "provider", "QueryInterface", std::nullopt,
            interfaceText(IID_ICredentialProviderSetUserArray), [&] {
                return provider->QueryInterface(IID_ICredentialProviderSetUserArray,
                                                reinterpret_cast<void**>(&setter));
            });
        if (FAILED(asked) || setter == nullptr) return false;
        users = std::make_unique<UserArray>(
            log, options.arrayUsers ? *options.arrayUsers : machineUsers());
        HRESULT result = E_FAIL;
        try {
            result = invoke("provider", "SetUserArray", std::nullopt,
                            "user array, " + std::to_string(users->size()) + " user(s)",
                            [&] { return setter->SetUserArray(users.get()); });
        } catch (const ModuleFault&) {
            release("provider", setter);
            throw;
        }
        release("provider", setter);
        return SUCCEEDED(result);
    }

    bool advise()
    {
        if (!scenarioSet || provider == nullptr || faulted) return false;
        const HRESULT result =
            invoke("provider", "Advise", std::nullopt,
                   "provider events, context " + hexText(ADVISE_CONTEXT),
                   [&] { return provider->Advise(&providerSink, ADVISE_CONTEXT); });
        providerAdvised = SUCCEEDED(result);
        return providerAdvised;
    }

    bool readDescriptors()
    {
        if (!scenarioSet || provider == nullptr || faulted) return false;
        descriptors.clear();
        DWORD count = 0;
        const HRESULT counted = invoke(
            "provider", "GetFieldDescriptorCount", std::nullopt, {},
            [&] { return provider->GetFieldDescriptorCount(&count); },
            [&] { return std::to_string(count); });
        if (FAILED(counted)) return false;
        for (DWORD index = 0; index < count; ++index) {
            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* received = nullptr;
            FieldDescriptor descriptor;
            const HRESULT result = invoke(
                "provider", "GetFieldDescriptorAt", std::nullopt, std::to_string(index),
                [&] { return provider->GetFieldDescriptorAt(index, &received); },
                [&] {
                    if (received == nullptr) return std::string("null descriptor");
                    descriptor.id = received->dwFieldID;
                    descriptor.type = received->cpft;
                    descriptor.label = takeString(received->pszLabel, CPFT_LARGE_TEXT);
                    descriptor.fieldType = received->guidFieldType;
                    CoTaskMemFree(received);
                    ++report.blocksReceived;
                    return "field " + std::to_string(descriptor.id) + ", " +
                           fieldTypeText(descriptor.type) + ", " + qvlogonui::quoted(descriptor.label) +
                           (descriptor.fieldType == GUID_NULL
                                ? std::string()
                                : ", " + guidText(descriptor.fieldType));
                });
            if (FAILED(result) || received == nullptr) return false;
            descriptors.push_back(std::move(descriptor));
        }
        return true;
    }

    // The field reads through the session's recorded calls, an exception leaving the tile
    // ending the step.
    class TileFieldCalls final : public FieldCalls {
    public:
        TileFieldCalls(Impl& session, const std::string& tile) : session_(session), tile_(tile) {}
        HRESULT call(const char* method, DWORD fieldId, std::string arguments,
                     const std::function<HRESULT()>& call,
                     const std::function<std::string()>& output) override
        {
            return session_.invoke(tile_, method, fieldId, std::move(arguments), call, output);
        }
        std::string takeString(LPWSTR text, CREDENTIAL_PROVIDER_FIELD_TYPE type) override
        {
            return session_.takeString(text, type);
        }

    private:
        Impl& session_;
        const std::string& tile_;
    };

    // Reads the state and the value of every field of a tile, as LogonUI does to show it.
    void readFields(HostTile& tile)
    {
        TileFieldCalls calls(*this, tile.name);
        for (const auto& descriptor : descriptors)
            readField(tile.credential, descriptor, *tile.screen, calls);
    }

    bool enumerate()
    {
        if (!scenarioSet || provider == nullptr || faulted) return false;
        const auto started = std::chrono::steady_clock::now();
        providerSink.takeChange();  // this enumeration answers every change asked for so far
        // The tile shown selected stays alive until the new default tile is compared with it.
        HeldTile previous = holdSelectedTile();
        releaseTiles();
        count.reset();
        CredentialCount answer;
        BOOL autoLogon = FALSE;
        const HRESULT counted = invoke(
            "provider", "GetCredentialCount", std::nullopt, {},
            [&] {
                return provider->GetCredentialCount(&answer.count, &answer.defaultTile, &autoLogon);
            },
            [&] {
                answer.autoLogonWithDefault = autoLogon != FALSE;
                return std::to_string(answer.count) + " tile(s), default " +
                       (answer.defaultTile == CREDENTIAL_PROVIDER_NO_DEFAULT
                            ? std::string("none")
                            : std::to_string(answer.defaultTile)) +
                       ", auto-logon " + (autoLogon ? "TRUE" : "FALSE");
            });
        if (FAILED(counted)) return false;
        count = answer;
        for (DWORD index = 0; index < answer.count; ++index) {
            ICredentialProviderCredential* credential = nullptr;
            const HRESULT got = invoke(
                "provider", "GetCredentialAt", std::nullopt, std::to_string(index),
                [&] { return provider->GetCredentialAt(index, &credential); },
                [&] { return credential != nullptr ? std::string() : std::string("null tile"); });
            if (FAILED(got) || credential == nullptr) return false;
            auto tile = std::make_unique<HostTile>();
            tile->name = "tile " + std::to_string(index);
            tile->credential = credential;
            tile->screen = std::make_unique<TileScreen>(descriptors);
            tile->sink = std::make_unique<CredentialEventsSink>(
                log, tile->name + " events", credential, *tile->screen, offersEvents2());
            tiles.push_back(std::move(tile));
            HostTile& added = *tiles.back();
            added.advised = SUCCEEDED(invoke(added.name, "Advise", std::nullopt,
                                             added.name + " events",
                                             [&] { return credential->Advise(added.sink.get()); }));
            readFields(added);
        }
        signInClock.add(SignInPhase::Enumeration, std::chrono::steady_clock::now() - started);
        if (!tiles.empty()) signInClock.tilesShown();
        // LogonUI signs the default tile in at once when the provider asks for it; a tile it
        // still shows selected is not selected again.
        if (answer.autoLogonWithDefault && answer.defaultTile < tiles.size()) {
            HostTile& chosen = *tiles[answer.defaultTile];
            if (previous.credential != nullptr && chosen.credential == previous.credential) {
                chosen.selected = true;
                chosen.autoLogon = previous.autoLogon;
                submit(std::nullopt, true);
            } else if (setSelected(answer.defaultTile)) {
                submit(std::nullopt, true);
            }
        }
        return true;
    }

    // The host's own reference to the tile selected before an enumeration, given back when it
    // goes.
    struct HeldTile {
        Impl* session = nullptr;
        std::string name;
        ICredentialProviderCredential* credential = nullptr;
        std::optional<bool> autoLogon;

        HeldTile() = default;
        HeldTile(const HeldTile&) = delete;
        HeldTile& operator=(const HeldTile&) = delete;
        HeldTile(HeldTile&& other) noexcept
            : session(other.session), name(std::move(other.name)),
              credential(std::exchange(other.credential, nullptr)), autoLogon(other.autoLogon)
        {
        }
        ~HeldTile()
        {
            if (credential == nullptr) return;
            try {
                session->release(name, credential);
            } catch (const ModuleFault&) {
                // recorded; the enumeration's outcome stands
            }
        }
    };

    HeldTile holdSelectedTile()
    {
        HeldTile held;
        HostTile* tile = selectedTile();
        if (tile == nullptr) return held;
        const auto handle = log.begin(CallDirection::ToModule, tile->name, "AddRef");
        log.finishValue(handle, guarded(handle, [&] { return tile->credential->AddRef(); }));
        held.session = this;
        held.name = tile->name;
        held.credential = tile->credential;
        held.autoLogon = tile->autoLogon;
        return held;
    }

    // Runs `step` and adds its real time to `phase` of the sign-in clock, also when it throws.
    template <class Step>
    auto timed(SignInPhase phase, Step&& step)
    {
        struct Timer {
            SignInClock& clock;
            SignInPhase phase;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
            ~Timer() { clock.add(phase, std::chrono::steady_clock::now() - start); }
        } timer{signInClock, phase};
        return step();
    }

    // Selects a tile; one whose SetSelected answers auto-logon TRUE is submitted at once.
    bool select(std::size_t index)
    {
        if (!setSelected(index)) return false;
        if (tiles[index]->autoLogon == true) submit(std::nullopt, true);
        return true;
    }

    // SetDeselected of the tile selected before, SetSelected.
    bool setSelected(std::size_t index)
    {
        if (index >= tiles.size() || faulted) return false;
        HostTile& tile = *tiles[index];
        deselectAllBut(&tile, nullptr);
        BOOL autoLogon = FALSE;
        std::uint64_t returnedAt = 0;
        signInClock.selecting(library);
        const HRESULT result = timed(SignInPhase::Load, [&] { return callSetSelected(tile, autoLogon, returnedAt); });
        if (FAILED(result)) return false;
        markSelected(tile, returnedAt, autoLogon);
        return true;
    }

    // SetDeselected of every tile shown selected but `kept` and `alsoKept`. The tiles to
    // deselect are taken first: while a call runs, a step on LogonUI's other thread may change
    // the list.
    void deselectAllBut(const HostTile* kept, const HostTile* alsoKept)
    {
        std::vector<HostTile*> selectedBefore;
        for (auto& other : tiles)
            if (other->selected && other.get() != kept && other.get() != alsoKept)
                selectedBefore.push_back(other.get());
        for (HostTile* other : selectedBefore) {
            other->selected = false;
            invoke(other->name, "SetDeselected", std::nullopt, {},
                   [&] { return other->credential->SetDeselected(); });
        }
    }

    // SetSelected of `tile`; `returnedAt` takes its place among the selections that returned.
    // Safe on any thread: it touches nothing of the session but the log and the count.
    HRESULT callSetSelected(HostTile& tile, BOOL& autoLogon, std::uint64_t& returnedAt)
    {
        return invoke(
            tile.name, "SetSelected", std::nullopt, {},
            [&] {
                const HRESULT result = tile.credential->SetSelected(&autoLogon);
                returnedAt = ++selectionsReturned;
                return result;
            },
            [&] { return std::string("auto-logon ") + (autoLogon ? "TRUE" : "FALSE"); });
    }

    // LogonUI shows one tile selected: the one whose SetSelected returned last. A selection that
    // returned before the one shown (two that overlapped) leaves it as it is.
    void markSelected(HostTile& tile, std::uint64_t returnedAt, BOOL autoLogon)
    {
        for (auto& other : tiles)
            if (other.get() != &tile && other->selected && other->selectedAt > returnedAt) return;
        for (auto& other : tiles) other->selected = false;
        tile.selected = true;
        tile.selectedAt = returnedAt;
        tile.autoLogon = autoLogon != FALSE;
    }

    // SetDeselected of the tiles selected before, then SetSelected of `first` on this thread and
    // of `second` on a thread of its own, both calls let go at the same moment. LogonUI sends
    // neither tile a SetDeselected after and shows one of them selected: the one whose
    // SetSelected returned last (an auto-logon it answers is kept, not submitted).
    bool selectTwoAtOnce(std::size_t first, std::size_t second)
    {
        if (first >= tiles.size() || second >= tiles.size() || first == second || faulted)
            return false;
        HostTile& one = *tiles[first];
        HostTile& two = *tiles[second];
        deselectAllBut(&one, &two);
        BOOL firstAutoLogon = FALSE;
        BOOL secondAutoLogon = FALSE;
        std::uint64_t firstReturned = 0;
        std::uint64_t secondReturned = 0;
        HRESULT firstResult = E_FAIL;
        HRESULT secondResult = E_FAIL;
        std::exception_ptr fault;
        std::barrier together(2);
        std::thread selecting([&] {
            together.arrive_and_wait();
            try {
                secondResult = callSetSelected(two, secondAutoLogon, secondReturned);
            } catch (...) {
                fault = std::current_exception();
            }
        });
        together.arrive_and_wait();
        try {
            firstResult = callSetSelected(one, firstAutoLogon, firstReturned);
        } catch (...) {
            if (!fault) fault = std::current_exception();
        }
        waitForCallElsewhere([&] { selecting.join(); });
        if (fault) std::rethrow_exception(fault);
        // Neither shows selected any more until its selection is marked: a tile that refused
        // is not selected.
        one.selected = false;
        two.selected = false;
        if (SUCCEEDED(firstResult)) markSelected(one, firstReturned, firstAutoLogon);
        if (SUCCEEDED(secondResult)) markSelected(two, secondReturned, secondAutoLogon);
        return SUCCEEDED(firstResult) && SUCCEEDED(secondResult);
    }

    // The position of `tile` in the enumeration.
    std::size_t indexOf(const HostTile* tile) const
    {
        return static_cast<std::size_t>(
            std::find_if(tiles.begin(), tiles.end(),
                         [&](const auto& held) { return held.get() == tile; }) -
            tiles.begin());
    }

    HostTile* selectedTile()
    {
        for (auto& tile : tiles)
            if (tile->selected) return tile.get();
        return nullptr;
    }

    bool type(DWORD fieldId, const std::u16string& text)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return false;
        // A field the descriptors do not name is masked too: its text might be a password.
        const auto fieldType = tile->screen->fieldType(fieldId);
        const std::string shown =
            shownText(fieldType == CPFT_INVALID ? CPFT_PASSWORD_TEXT : fieldType, text);
        const HRESULT result =
            invoke(tile->name, "SetStringValue", fieldId, qvlogonui::quoted(shown),
                   [&] { return tile->credential->SetStringValue(fieldId, text.c_str()); });
        if (FAILED(result)) return false;
        tile->screen->change(fieldId, [&](FieldView& field) { field.text = shown; });
        return true;
    }

    // Submits the selected tile: Connect when the tile offers it, then GetSerialization whatever
    // Connect answered, the LSA and ReportResult. The outcome is also kept in `submitted`, an
    // outcome cut short by an exception leaving the module included.
    bool choose(DWORD fieldId, DWORD item)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return false;
        const HRESULT result = invoke(
            tile->name, "SetComboBoxSelectedValue", fieldId, "item " + std::to_string(item),
            [&] { return tile->credential->SetComboBoxSelectedValue(fieldId, item); });
        if (FAILED(result)) return false;
        tile->screen->change(fieldId, [&](FieldView& field) { field.selectedItem = item; });
        return true;
    }

    bool check(DWORD fieldId, bool checked)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return false;
        const HRESULT result =
            invoke(tile->name, "SetCheckboxValue", fieldId, checked ? "checked" : "unchecked",
                   [&] { return tile->credential->SetCheckboxValue(fieldId, checked); });
        if (FAILED(result)) return false;
        tile->screen->change(fieldId, [&](FieldView& field) { field.checked = checked; });
        return true;
    }

    bool click(DWORD fieldId)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return false;
        return SUCCEEDED(invoke(tile->name, "CommandLinkClicked", fieldId, {},
                                [&] { return tile->credential->CommandLinkClicked(fieldId); }));
    }

    std::optional<SubmitOutcome> submit(std::optional<unsigned> cancelAfter, bool automatic)
    {
        return attempt({true, true}, cancelAfter, automatic);
    }

    // Which halves of a submit a step plays.
    struct Halves {
        bool connect = true;
        bool serialize = true;
    };

    // Plays `halves` on the selected tile; the outcome is kept in `submitted`, one cut short by
    // an exception leaving the module included.
    std::optional<SubmitOutcome> attempt(Halves halves, std::optional<unsigned> cancelAfter,
                                         bool automatic)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return std::nullopt;
        SubmitOutcome outcome;
        outcome.automatic = automatic;
        outcome.cancelAfter = cancelAfter;
        outcome.tile = indexOf(tile);
        try {
            // The credential dialog does not connect its tiles.
            if (halves.connect && options.scenario != CPUS_CREDUI) connect(*tile, cancelAfter, outcome);
            if (halves.serialize) serialize(*tile, outcome);
        } catch (const ModuleFault&) {
            submitted.push_back(outcome);
            throw;
        }
        submitted.push_back(outcome);
        return outcome;
    }

    // What a GetSerialization handed the host.
    struct SerializationReply {
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    };

    // GetSerialization on `tile`, recorded with its answers, which `reply` receives; the outcome
    // keeps the result, the status text and, after success, the response, the icon and what the
    // block held. The block itself stays in `reply` for the caller to use and drop.
    HRESULT askSerialization(HostTile& tile, SerializationReply& reply, SubmitOutcome& outcome)
    {
        LPWSTR statusText = nullptr;
        const HRESULT got = invoke(
            tile.name, "GetSerialization", std::nullopt, {},
            [&] {
                return tile.credential->GetSerialization(&reply.response, &reply.serialization,
                                                         &statusText, &reply.icon);
            },
            [&] {
                outcome.statusText = takeString(statusText, CPFT_SMALL_TEXT);
                std::string text = responseText(reply.response) + ", " +
                                   qvlogonui::quoted(outcome.statusText) + ", " +
                                   statusIconText(reply.icon);
                if (reply.serialization.rgbSerialization != nullptr)
                    text += ", " + describe(reply.serialization);
                return text;
            });
        outcome.getSerialization = got;
        if (FAILED(got)) return got;
        outcome.response = reply.response;
        outcome.statusIcon = reply.icon;
        if (reply.serialization.rgbSerialization != nullptr)
            outcome.serialization = receive("GetSerialization", reply.serialization);
        return got;
    }

    // GetSerialization of the selected tile on a thread of its own while this thread, as
    // LogonUI's other thread may, deselects the tile `delay` after the call began. LogonUI drops
    // whatever a tile it deselected meanwhile handed out: wiped and freed, never to the LSA, and
    // no ReportResult follows. Kept in `submitted` as a submit of its own.
    std::optional<SubmitOutcome> serializeWhileDeselecting(std::chrono::microseconds delay)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return std::nullopt;
        SubmitOutcome outcome;
        outcome.tile = indexOf(tile);
        SerializationReply reply;
        std::exception_ptr fault;
        std::thread serializing([&] {
            try {
                askSerialization(*tile, reply, outcome);
            } catch (...) {
                fault = std::current_exception();
            }
        });
        waitForCallElsewhere([&] { std::this_thread::sleep_for(delay); });
        tile->selected = false;
        try {
            invoke(tile->name, "SetDeselected", std::nullopt, {},
                   [&] { return tile->credential->SetDeselected(); });
        } catch (...) {
            if (!fault) fault = std::current_exception();
        }
        waitForCallElsewhere([&] { serializing.join(); });
        dropSerialization(reply.serialization);
        submitted.push_back(outcome);
        if (fault) std::rethrow_exception(fault);
        return outcome;
    }

    // GetSerialization, and with a finished credential the LSA and ReportResult.
    void serialize(HostTile& tile, SubmitOutcome& outcome)
    {
        SerializationReply reply;
        const HRESULT got = timed(SignInPhase::GetSerialization,
                                  [&] { return askSerialization(tile, reply, outcome); });
        if (FAILED(got)) return;
        const auto response = reply.response;
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization = reply.serialization;
        if (outcome.serialization && outcome.serialization->fault.empty())
            lastSerialization =
                SecretBytes(serialization.rgbSerialization, serialization.cbSerialization);

        const bool toLsa = response == CPGSR_RETURN_CREDENTIAL_FINISHED &&
                           options.scenario != CPUS_CREDUI && outcome.serialization &&
                           outcome.serialization->fault.empty();
        if (toLsa) {
            outcome.lsa = handToLsa(serialization.rgbSerialization, serialization.cbSerialization,
                                    serialization.ulAuthenticationPackage, options.scenario);
            lsaAnswers.push_back(*outcome.lsa);
        }
        // The credential dialog hands the credential to its caller, which checks it itself.
        if (response == CPGSR_RETURN_CREDENTIAL_FINISHED && options.scenario == CPUS_CREDUI &&
            outcome.serialization && outcome.serialization->fault.empty())
            outcome.caller = checkReturnedCredential(serialization.rgbSerialization,
                                                     serialization.cbSerialization);
        dropSerialization(serialization);
        if (toLsa) reportResult(tile, *outcome.lsa, outcome);
    }

    // Connect when the tile offers it.
    void connect(HostTile& tile, std::optional<unsigned> cancelAfter, SubmitOutcome& outcome)
    {
        IConnectableCredentialProviderCredential* connectable = nullptr;
        const HRESULT asked = invoke(
            tile.name, "QueryInterface", std::nullopt,
            interfaceText(IID_IConnectableCredentialProviderCredential), [&] {
                return tile.credential->QueryInterface(
                    IID_IConnectableCredentialProviderCredential,
                    reinterpret_cast<void**>(&connectable));
            });
        if (FAILED(asked) || connectable == nullptr) return;
        outcome.connectable = true;
        connectStatuses.push_back(
            std::make_unique<ConnectStatus>(log, tile.name + " connect status", cancelAfter));
        ConnectStatus& status = *connectStatuses.back();
        std::string arguments = tile.name + " connect status";
        if (cancelAfter)
            arguments += *cancelAfter == 0 ? " (the user cancels)"
                                           : " (the user cancels after " +
                                                 std::to_string(*cancelAfter) + " QueryContinue)";
        try {
            outcome.connect = timed(SignInPhase::Connect, [&] {
                return invoke(tile.name, "Connect", std::nullopt, arguments,
                              [&] { return connectable->Connect(&status); });
            });
        } catch (const ModuleFault&) {
            outcome.statusMessages = status.messages();
            release(tile.name, connectable);
            throw;
        }
        outcome.statusMessages = status.messages();
        release(tile.name, connectable);
    }

    // ReportResult on the selected tile with a status no LSA gave for it; kept in `submitted`
    // as a submit of its own.
    std::optional<SubmitOutcome> reportUnasked(NTSTATUS status, NTSTATUS subStatus)
    {
        HostTile* tile = selectedTile();
        if (tile == nullptr || faulted) return std::nullopt;
        SubmitOutcome outcome;
        outcome.tile = indexOf(tile);
        LsaOutcome given;
        given.status = status;
        given.subStatus = subStatus;
        try {
            reportResult(*tile, given, outcome);
        } catch (const ModuleFault&) {
            submitted.push_back(outcome);
            throw;
        }
        submitted.push_back(outcome);
        return outcome;
    }

    void reportResult(HostTile& tile, const LsaOutcome& lsa, SubmitOutcome& outcome)
    {
        LPWSTR text = nullptr;
        auto icon = CPSI_NONE;
        outcome.reportResult = timed(SignInPhase::ReportResult, [&] {
            return invoke(
                tile.name, "ReportResult", std::nullopt,
                ntStatusText(lsa.status) + ", " + ntStatusText(lsa.subStatus),
                [&] {
                    return tile.credential->ReportResult(lsa.status, lsa.subStatus, &text, &icon);
                },
                [&] {
                    outcome.resultText = takeString(text, CPFT_SMALL_TEXT);
                    outcome.resultIcon = icon;
                    return qvlogonui::quoted(outcome.resultText) + ", " + statusIconText(icon);
                });
        });
        signInClock.reported();
    }

    bool processEvents()
    {
        if (!providerSink.takeChange()) return false;
        return enumerate();
    }

    // UnAdvise and Release of every tile; their sinks and screens are kept for the final count.
    void releaseTiles()
    {
        while (!tiles.empty()) {
            auto tile = std::move(tiles.front());
            tiles.erase(tiles.begin());
            ICredentialProviderCredential* credential = std::exchange(tile->credential, nullptr);
            retiredTiles.push_back(std::move(tile));
            const HostTile& retired = *retiredTiles.back();
            if (retired.advised)
                invoke(retired.name, "UnAdvise", std::nullopt, {},
                       [&] { return credential->UnAdvise(); });
            release(retired.name, credential);
        }
    }

    // Runs a teardown call; one that throws is recorded and the teardown goes on.
    template <class Step>
    void tearDown(Step&& step)
    {
        try {
            step();
        } catch (const ModuleFault&) {
        }
    }

    void unload()
    {
        if (finished) return;
        finished = true;
        dropSerialization(remoteOut);
        if (attached) {
            // A tile whose call throws is already out of the list: the next turn goes on with
            // the others.
            while (!tiles.empty()) tearDown([&] { releaseTiles(); });
            if (provider != nullptr) {
                if (providerAdvised)
                    tearDown([&] {
                        invoke("provider", "UnAdvise", std::nullopt, {},
                               [&] { return provider->UnAdvise(); });
                    });
                tearDown([&] { release("provider", provider); });
                provider = nullptr;
            }
            // The module is told to detach and unloaded only once nothing of its code can run
            // any more; one still in use stays loaded and attached, as COM keeps it. Without
            // DllCanUnloadNow it can never tell, and COM never unloads it.
            bool free = false;
            if (canUnloadNow != nullptr) tearDown([&] { free = moduleFree(); });
            if (free) {
                tearDown([&] { callDllMain(DLL_PROCESS_DETACH); });
                dlclose(library);
                report.unloaded = true;
            }
        }
        check();
    }

    HRESULT askCanUnloadNow()
    {
        return invoke("module", "DllCanUnloadNow", std::nullopt, {},
                      [&] { return canUnloadNow(); });
    }

    // Whether the biometric framework's thread is in a completion routine or has one to deliver:
    // a routine's first and last instructions run outside the module reference it holds.
    static bool completionRoutineDue()
    {
        return !qvsim::waitForBiometricCompletions(std::chrono::milliseconds(0));
    }

    // Whether module code runs, or is still to run, on a thread other than LogonUI's: a thread of
    // the module, counted from its creation (before the system first runs it) until it has ended,
    // or the framework's thread in a completion routine or with one to deliver.
    static bool moduleCodeRunsElsewhere()
    {
        return qvsim::moduleThreadsRunning() > 0 || completionRoutineDue();
    }

    // Nothing of the module runs or is still to run: DllCanUnloadNow answers S_OK (no object,
    // server lock or thread of the module, and no completion routine inside the reference it
    // holds) and, read after that answer, the framework's thread is in no routine and has none to
    // deliver.
    static bool codeDone(HRESULT answer) { return answer == S_OK && !completionRoutineDue(); }

    // DllCanUnloadNow, and when the module is still in use, the wait and the answer once more.
    // True when the module may be detached and unloaded; else the report says why not.
    bool moduleFree()
    {
        report.canUnloadNow = askCanUnloadNow();
        if (codeDone(*report.canUnloadNow)) return true;
        waitForModuleCode();
        report.canUnloadNow = askCanUnloadNow();
        if (codeDone(*report.canUnloadNow)) return true;
        report.busyModuleThreads = qvsim::moduleThreadsRunning();
        report.completionRoutineDue = completionRoutineDue();
        return false;
    }

    // Module code that runs or is still to run elsewhere keeps the module in use until it is done:
    // wait, within the bound, until it is. When nothing of the module runs or is still to run
    // around an answer that the module is in use, nothing will end that use (a reference the
    // module never gives back): waiting longer would not change the answer. The caller then asks
    // again; the polls in between are not recorded.
    void waitForModuleCode()
    {
        const auto deadline = std::chrono::steady_clock::now() + options.moduleThreadWait;
        for (;;) {
            const bool ranBefore = moduleCodeRunsElsewhere();
            try {
                if (codeDone(canUnloadNow())) return;
            } catch (...) {
                return;  // the recorded call that follows shows the fault
            }
            if (!ranBefore && !moduleCodeRunsElsewhere()) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void check()
    {
        report.liveBlocks = qvsim::liveCoTaskMemBlockList(startSerial);
        report.coTaskMemReport = qvsim::coTaskMemReport(startSerial);
        const auto faults = qvsim::coTaskMemFaults();
        if (faults.size() > startFaults)
            report.coTaskMemFaults.assign(faults.begin() + static_cast<long>(startFaults),
                                          faults.end());
        report.sinkReferencesKept = providerSink.referencesHeldByModule();
        for (const auto& tile : retiredTiles)
            report.sinkReferencesKept += tile->sink->referencesHeldByModule();
        for (const auto& status : connectStatuses)
            report.sinkReferencesKept += status->referencesHeldByModule();
        report.bitmapsLeft = static_cast<long long>(qvsim::liveBitmaps()) - startBitmaps;
        if (users) {
            report.userArrayReferences = users->referencesNotReleased();
            report.userArrayReport = users->releaseReport();
        }
    }

    SessionOptions options;
    ReaderCards readerCards;
    CallLog log;
    SessionReport report;
    SignInClock signInClock;
    ProviderEventsSink providerSink;
    const std::uint64_t startSerial = qvsim::coTaskMemSerial();
    const std::size_t startFaults = qvsim::coTaskMemFaults().size();
    const long long startBitmaps = static_cast<long long>(qvsim::liveBitmaps());

    void* library = nullptr;
    DllMainFunction dllMain = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
    bool attached = false;
    bool finished = false;
    bool faulted = false;
    Session::ModuleCallWrapper aroundModuleCall;
    // SetSelected calls returned so far, on any thread: the order of overlapping selections.
    std::atomic<std::uint64_t> selectionsReturned{0};

    std::optional<FilterOutcome> filtered;
    ICredentialProvider* provider = nullptr;  // the host's reference
    bool scenarioSet = false;
    bool providerAdvised = false;
    std::vector<FieldDescriptor> descriptors;
    std::optional<CredentialCount> count;
    std::vector<std::unique_ptr<HostTile>> tiles;
    // The tiles released, whose sinks stay valid for the rest of the session (the module may
    // still call them) and are counted at the end.
    std::vector<std::unique_ptr<HostTile>> retiredTiles;
    // The objects handed to Connect, kept for the session: the module might still call them.
    std::vector<std::unique_ptr<ConnectStatus>> connectStatuses;

    // The user array handed to the provider; kept for the session, the module may hold it.
    std::unique_ptr<UserArray> users;
    std::vector<SubmitOutcome> submitted;
    SecretBytes lastSerialization;
    std::vector<LsaOutcome> lsaAnswers;

    std::optional<RemoteOutcome> remote;
    std::optional<CredUIIncomingOutcome> credUIIn;
    SecretBytes remoteIn;  // the remote logon's block, exactly its size
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION remoteOut{};  // the filter's out until it goes
};

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Session::~Session()
{
    try {
        impl_->unload();
    } catch (...) {
        // unload() records what goes wrong; a destructor lets nothing out.
    }
}

template <class Step>
static bool step(Step&& run)
{
    try {
        return run();
    } catch (const ModuleFault&) {
        return false;
    }
}

bool Session::load() { return step([&] { return impl_->load(); }); }
bool Session::filter() { return step([&] { return impl_->filter(); }); }
bool Session::createProvider() { return step([&] { return impl_->createProvider(); }); }
bool Session::setUsageScenario() { return step([&] { return impl_->setUsageScenario(); }); }
bool Session::userArray() { return step([&] { return impl_->userArray(); }); }
bool Session::advise() { return step([&] { return impl_->advise(); }); }
bool Session::readDescriptors() { return step([&] { return impl_->readDescriptors(); }); }
bool Session::enumerate() { return step([&] { return impl_->enumerate(); }); }
bool Session::select(std::size_t tile) { return step([&] { return impl_->select(tile); }); }
bool Session::processEvents() { return step([&] { return impl_->processEvents(); }); }

bool Session::selectTwoAtOnce(std::size_t first, std::size_t second)
{
    return step([&] { return impl_->selectTwoAtOnce(first, second); });
}

bool Session::type(DWORD fieldId, const std::u16string& text)
{
    return step([&] { return impl_->type(fieldId, text); });
}

bool Session::choose(DWORD fieldId, DWORD item)
{
    return step([&] { return impl_->choose(fieldId, item); });
}

bool Session::check(DWORD fieldId, bool checked)
{
    return step([&] { return impl_->check(fieldId, checked); });
}

bool Session::click(DWORD fieldId) { return step([&] { return impl_->click(fieldId); }); }

std::optional<SubmitOutcome> Session::submit(bool cancel)
{
    try {
        return impl_->submit(cancel ? std::optional<unsigned>(0) : std::nullopt, false);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

std::optional<SubmitOutcome> Session::submitCancellingAfter(unsigned queries)
{
    try {
        return impl_->submit(queries, false);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

std::optional<SubmitOutcome> Session::connect(std::optional<unsigned> cancelAfter)
{
    try {
        return impl_->attempt({true, false}, cancelAfter, false);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

std::optional<SubmitOutcome> Session::getSerialization()
{
    try {
        return impl_->attempt({false, true}, std::nullopt, false);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

std::optional<SubmitOutcome> Session::getSerializationDeselectingAfter(
    std::chrono::microseconds delay)
{
    try {
        return impl_->serializeWhileDeselecting(delay);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

std::optional<SubmitOutcome> Session::reportResult(NTSTATUS status, NTSTATUS subStatus)
{
    try {
        return impl_->reportUnasked(status, subStatus);
    } catch (const ModuleFault&) {
        return std::nullopt;
    }
}

// The host's waits for what a tile loads in the background count as its load.
bool Session::waitForCredentialsChanged(std::chrono::milliseconds timeout)
{
    return impl_->timed(SignInPhase::Load,
                        [&] { return impl_->providerSink.waitForChange(timeout); });
}

bool Session::waitForText(DWORD fieldId, const std::string& text, std::chrono::milliseconds timeout)
{
    HostTile* tile = impl_->selectedTile();
    if (tile == nullptr) return false;
    const auto shows = [&](const FieldView& field) {
        return shownInSelectedTile(field) && field.text &&
               field.text->find(text) != std::string::npos;
    };
    return impl_->timed(SignInPhase::Load,
                        [&] { return tile->screen->waitUntil(fieldId, shows, timeout); });
}

bool Session::waitForField(DWORD fieldId, std::chrono::milliseconds timeout)
{
    HostTile* tile = impl_->selectedTile();
    if (tile == nullptr) return false;
    const auto shows = [](const FieldView& field) {
        return shownInSelectedTile(field) &&
               (field.descriptor.type != CPFT_COMBOBOX || !field.items.empty());
    };
    return impl_->timed(SignInPhase::Load,
                        [&] { return tile->screen->waitUntil(fieldId, shows, timeout); });
}

void Session::unload() { impl_->unload(); }

std::optional<StartStep> Session::start()
{
    if (!load()) return StartStep::Load;
    filter();  // a filter that fails hides nobody
    if (providerHidden()) return StartStep::Filter;
    if (!createProvider()) return StartStep::CreateProvider;
    if (!setUsageScenario()) return StartStep::SetUsageScenario;
    userArray();  // a provider without the interface goes on without the array
    advise();  // LogonUI goes on without the provider's events
    if (!readDescriptors()) return StartStep::ReadDescriptors;
    if (!enumerate()) return StartStep::Enumerate;
    return std::nullopt;
}

bool Session::play()
{
    if (start()) return false;
    processEvents();
    if (selectedTile()) return true;  // the provider's auto-logon selected it
    const auto chosen = defaultSelection();
    if (!chosen) return false;
    const bool selected = select(*chosen);
    processEvents();
    return selected;
}

std::optional<std::size_t> Session::defaultSelection() const
{
    const std::size_t tileCount = impl_->tiles.size();
    if (tileCount == 0) return std::nullopt;
    const auto& count = impl_->count;
    return count && count->defaultTile < tileCount ? count->defaultTile : 0;
}

const SessionOptions& Session::options() const { return impl_->options; }
void Session::setAroundModuleCall(ModuleCallWrapper around)
{
    impl_->aroundModuleCall = std::move(around);
}
ReaderCards& Session::readerCards() const { return impl_->readerCards; }
std::vector<SignInSpan> Session::signInSpans() const { return impl_->signInClock.spans(); }
std::optional<std::chrono::nanoseconds> Session::firstTileShown() const
{
    return impl_->signInClock.firstTileShown();
}
const CallLog& Session::log() const { return impl_->log; }
bool Session::hasProvider() const { return impl_->provider != nullptr; }
std::vector<FieldDescriptor> Session::descriptors() const { return impl_->descriptors; }
std::optional<FilterOutcome> Session::filterOutcome() const { return impl_->filtered; }
bool Session::providerHidden() const { return impl_->providerHidden(); }
std::optional<CredentialCount> Session::credentialCount() const { return impl_->count; }
std::optional<RemoteOutcome> Session::remoteOutcome() const { return impl_->remote; }
std::optional<CredUIIncomingOutcome> Session::credUIIncomingOutcome() const
{
    return impl_->credUIIn;
}

std::optional<std::size_t> Session::selectedTile() const
{
    for (std::size_t i = 0; i < impl_->tiles.size(); ++i)
        if (impl_->tiles[i]->selected) return i;
    return std::nullopt;
}

std::vector<TileState> Session::tiles() const
{
    std::vector<TileState> states;
    for (const auto& tile : impl_->tiles)
        states.push_back({tile->screen->fields(), tile->selected, tile->autoLogon});
    return states;
}

const SessionReport& Session::report() const { return impl_->report; }

const UserArray* Session::playedUserArray() const { return impl_->users.get(); }
std::vector<SubmitOutcome> Session::submits() const { return impl_->submitted; }

std::vector<std::string> Session::statusTexts() const
{
    std::vector<std::string> texts;
    for (const auto& outcome : impl_->submitted)
        texts.insert(texts.end(), outcome.statusMessages.begin(), outcome.statusMessages.end());
    return texts;
}

const SecretBytes& Session::lastSerializationBytes() const { return impl_->lastSerialization; }
std::vector<LsaOutcome> Session::lsaAnswers() const { return impl_->lsaAnswers; }

std::optional<std::string> Session::signedInUser() const
{
    for (auto it = impl_->lsaAnswers.rbegin(); it != impl_->lsaAnswers.rend(); ++it)
        if (it->function == "LsaLogonUser" && it->status == STATUS_SUCCESS)
            // A certificate logon names no domain: the LSA records its user by UPN.
            return it->domain.empty() ? it->user : it->domain + "\\" + it->user;
    return std::nullopt;
}

std::optional<std::string> Session::credentialDialogAccount() const
{
    for (auto it = impl_->submitted.rbegin(); it != impl_->submitted.rend(); ++it)
        if (it->caller && it->caller->accepted) return it->caller->account;
    return std::nullopt;
}

std::vector<std::string> Session::passwordsChanged() const
{
    std::vector<std::string> accounts;
    for (const auto& answer : impl_->lsaAnswers)
        if (answer.function == "LsaCallAuthenticationPackage" && answer.status == STATUS_SUCCESS)
            accounts.push_back(answer.domain + "\\" + answer.user);
    return accounts;
}

}  // namespace qvlogonui
