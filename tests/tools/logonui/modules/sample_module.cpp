// A small credential provider for tests of the LogonUI stand-in: eight fields of every kind, two
// tiles (the second the default), and tiles that push field changes when selected (batched
// between BeginFieldUpdates and EndFieldUpdates when the host offers the Windows 8 events).
// The title names the simulated computer, so a test can see the machine the module runs on.
//
// Faults to show are chosen by the environment variable QVTEST_MODULE_BEHAVIOUR, read at
// DLL_PROCESS_ATTACH: a comma-separated list of
//   refuse-attach       DllMain answers FALSE to DLL_PROCESS_ATTACH
//   refuse-scenario     SetUsageScenario answers E_NOTIMPL
//   refuse-enumeration  GetCredentialCount answers E_NOTIMPL
//   leak-block          a CoTaskMem block allocated at attach is never freed
//   double-free         a block is freed twice at detach
//   foreign-string      the title comes back in a buffer CoTaskMemAlloc never made
//   keep-sink           a tile's UnAdvise does not release the host's events sink
//   keep-lock           the class factory is locked (LockServer) and never unlocked
//   changed-on-select   SetSelected asks for a new enumeration inside the call
//   changed-from-thread SetSelected asks for it from a thread of the provider
//   busy-thread         SetUsageScenario leaves a detached thread of the module running for a
//                       moment; it holds the module in use until it has ended
//   throw               GetCredentialAt throws
//   crash               GetCredentialCount aborts the process
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/kernel32.h"
#include "platform/module_thread.h"
#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "platform/wingdi.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};
// Running threads of the module, handed back by the platform when each has ended.
std::atomic<std::int32_t> gThreads{0};
std::set<std::string> gBehaviour;
void* gLeakedBlock = nullptr;

bool behaves(const char* name) { return gBehaviour.count(name) != 0; }

void readBehaviour()
{
    gBehaviour.clear();
    const char* text = std::getenv("QVTEST_MODULE_BEHAVIOUR");
    std::istringstream list(text != nullptr ? text : "");
    for (std::string word; std::getline(list, word, ',');)
        if (!word.empty()) gBehaviour.insert(word);
}

// A detached thread that runs module code for a while after the call that started it, as a
// background check does; unloading the module under it would crash the process.
void startBusyThread()
{
    ++gThreads;
    std::thread([] {
        ReleaseModuleReferenceAtThreadExit(&gThreads);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        OutputDebugStringW(u"sample module: background work done");
    }).detach();
}

std::u16string computerName()
{
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? std::u16string(name, size) : u"?";
}

enum Field : DWORD {
    kImage,
    kTitle,
    kPassword,
    kSubmit,
    kStatus,
    kRemember,
    kDomain,
    kHelp,
    kFieldCount
};

struct FieldSpec {
    CREDENTIAL_PROVIDER_FIELD_TYPE type;
    const char16_t* label;
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
};

constexpr FieldSpec kFields[kFieldCount] = {
    {CPFT_TILE_IMAGE, u"Image", CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFT_LARGE_TEXT, u"Title", CPFS_DISPLAY_IN_BOTH, CPFIS_NONE},
    {CPFT_PASSWORD_TEXT, u"Password", CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_FOCUSED},
    {CPFT_SUBMIT_BUTTON, u"Submit", CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFT_SMALL_TEXT, u"Status", CPFS_HIDDEN, CPFIS_NONE},
    {CPFT_CHECKBOX, u"Remember me", CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFT_COMBOBOX, u"Domain", CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE},
    {CPFT_COMMAND_LINK, u"Help", CPFS_DISPLAY_IN_DESELECTED_TILE, CPFIS_NONE},
};

constexpr const char16_t* kDomains[] = {u"alpha", u"beta"};

// A buffer that CoTaskMemAlloc never handed out.
char16_t gForeignTitle[] = u"foreign";

// Reference counting and QueryInterface for the objects below, which implement one interface
// each: `Interface` with the id `iid`.
template <class Derived, class Interface, const IID& iid>
class Counted : public Interface {
public:
    Counted() { ++gObjects; }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (riid != IID_IUnknown && riid != iid) return E_NOINTERFACE;
        *ppvObject = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override
    {
        const long left = --references_;
        if (left == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(left);
    }

protected:
    ~Counted() { --gObjects; }

private:
    std::atomic<long> references_{1};
};

class Provider;

class Tile final
    : public Counted<Tile, ICredentialProviderCredential, IID_ICredentialProviderCredential> {
public:
    Tile(Provider& provider, std::u16string name) : provider_(provider), name_(std::move(name)) {}


    HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) override
    {
        if (events_ != nullptr) UnAdvise();
        events_ = pcpce;
        if (events_ != nullptr) events_->AddRef();
        return S_OK;
    }
    HRESULT UnAdvise() override
    {
        if (events_ != nullptr && !behaves("keep-sink")) events_->Release();
        events_ = nullptr;
        return S_OK;
    }
    HRESULT SetSelected(BOOL* pbAutoLogon) override;
    HRESULT SetDeselected() override { return S_OK; }

    HRESULT GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) override
    {
        if (dwFieldID >= kFieldCount || pcpfs == nullptr || pcpfis == nullptr)
            return E_INVALIDARG;
        *pcpfs = kFields[dwFieldID].state;
        *pcpfis = kFields[dwFieldID].interactive;
        return S_OK;
    }
    HRESULT GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) override
    {
        if (ppsz == nullptr) return E_INVALIDARG;
        switch (dwFieldID) {
        case kTitle:
            if (behaves("foreign-string")) {
                *ppsz = gForeignTitle;
                return S_OK;
            }
            return SHStrDupW((name_ + u" on " + computerName()).c_str(), ppsz);
        case kPassword:
            return SHStrDupW(u"pw", ppsz);
        case kStatus:
            return SHStrDupW(u"", ppsz);
        case kHelp:
            return SHStrDupW(u"Help", ppsz);
        default:
            return E_INVALIDARG;
        }
    }
    HRESULT GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) override
    {
        if (dwFieldID != kImage || phbmp == nullptr) return E_INVALIDARG;
        *phbmp = CreateBitmap(64, 48, 1, 32, nullptr);
        return *phbmp != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) override
    {
        if (dwFieldID != kRemember || pbChecked == nullptr || ppszLabel == nullptr)
            return E_INVALIDARG;
        *pbChecked = TRUE;
        return SHStrDupW(kFields[kRemember].label, ppszLabel);
    }
    HRESULT GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) override
    {
        if (dwFieldID != kSubmit || pdwAdjacentTo == nullptr) return E_INVALIDARG;
        *pdwAdjacentTo = kPassword;
        return S_OK;
    }
    HRESULT GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                  DWORD* pdwSelectedItem) override
    {
        if (dwFieldID != kDomain || pcItems == nullptr || pdwSelectedItem == nullptr)
            return E_INVALIDARG;
        *pcItems = 2;
        *pdwSelectedItem = 1;
        return S_OK;
    }
    HRESULT GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override
    {
        if (dwFieldID != kDomain || dwItem >= 2 || ppszItem == nullptr) return E_INVALIDARG;
        return SHStrDupW(kDomains[dwItem], ppszItem);
    }
    HRESULT SetStringValue(DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetCheckboxValue(DWORD, BOOL) override { return S_OK; }
    HRESULT SetComboBoxSelectedValue(DWORD, DWORD) override { return S_OK; }
    HRESULT CommandLinkClicked(DWORD) override { return S_OK; }
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                             CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return E_NOTIMPL;
    }
    HRESULT ReportResult(NTSTATUS, NTSTATUS, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*) override
    {
        return E_NOTIMPL;
    }

private:
    friend class Counted<Tile, ICredentialProviderCredential, IID_ICredentialProviderCredential>;
    ~Tile()
    {
        if (events_ != nullptr && !behaves("keep-sink")) events_->Release();
    }

    // The changes a selected tile shows: the status text appears, the password gets a value
    // and the focus.
    void pushSelectionChanges(ICredentialProviderCredentialEvents* events)
    {
        auto* self = static_cast<ICredentialProviderCredential*>(this);
        events->SetFieldString(self, kStatus, u"Selected");
        events->SetFieldState(self, kStatus, CPFS_DISPLAY_IN_SELECTED_TILE);
        events->SetFieldString(self, kPassword, u"typed");
        events->SetFieldInteractiveState(self, kPassword, CPFIS_FOCUSED);
    }

    Provider& provider_;
    const std::u16string name_;
    ICredentialProviderCredentialEvents* events_ = nullptr;
};

class Provider final : public Counted<Provider, ICredentialProvider, IID_ICredentialProvider> {
public:

    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD) override
    {
        if (behaves("busy-thread")) startBusyThread();
        return behaves("refuse-scenario") ? E_NOTIMPL : S_OK;
    }
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*) override
    {
        return E_NOTIMPL;
    }
    HRESULT Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) override
    {
        if (pcpe == nullptr) return E_INVALIDARG;
        UnAdvise();
        std::lock_guard lock(mutex_);
        events_ = pcpe;
        events_->AddRef();
        context_ = upAdviseContext;
        return S_OK;
    }
    HRESULT UnAdvise() override
    {
        joinNotifier();
        std::lock_guard lock(mutex_);
        if (events_ != nullptr) events_->Release();
        events_ = nullptr;
        return S_OK;
    }
    HRESULT GetFieldDescriptorCount(DWORD* pdwCount) override
    {
        if (pdwCount == nullptr) return E_INVALIDARG;
        *pdwCount = kFieldCount;
        return S_OK;
    }
    HRESULT GetFieldDescriptorAt(DWORD dwIndex,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) override
    {
        if (dwIndex >= kFieldCount || ppcpfd == nullptr) return E_INVALIDARG;
        auto* descriptor = static_cast<CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR*>(
            CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR)));
        if (descriptor == nullptr) return E_OUTOFMEMORY;
        *descriptor = {dwIndex, kFields[dwIndex].type, nullptr,
                       dwIndex == kImage ? CPFG_CREDENTIAL_PROVIDER_LOGO : GUID_NULL};
        const HRESULT result = SHStrDupW(kFields[dwIndex].label, &descriptor->pszLabel);
        if (FAILED(result)) {
            CoTaskMemFree(descriptor);
            return result;
        }
        *ppcpfd = descriptor;
        return S_OK;
    }
    HRESULT GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                               BOOL* pbAutoLogonWithDefault) override
    {
        if (behaves("crash")) std::abort();
        if (behaves("refuse-enumeration")) return E_NOTIMPL;
        if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr)
            return E_INVALIDARG;
        releaseTiles();
        tiles_ = {new Tile(*this, u"Tile A"), new Tile(*this, u"Tile B")};
        *pdwCount = static_cast<DWORD>(tiles_.size());
        *pdwDefault = 1;
        *pbAutoLogonWithDefault = FALSE;
        return S_OK;
    }
    HRESULT GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) override
    {
        if (behaves("throw")) throw std::runtime_error("sample failure");
        if (dwIndex >= tiles_.size() || ppcpc == nullptr) return E_INVALIDARG;
        return tiles_[dwIndex]->QueryInterface(IID_ICredentialProviderCredential,
                                               reinterpret_cast<void**>(ppcpc));
    }

    // Asks the host for a new enumeration, now or from a thread of the provider.
    void credentialsChanged(bool fromThread)
    {
        if (!fromThread) {
            notify();
            return;
        }
        joinNotifier();
        notifier_ = std::thread([this] { notify(); });
    }

private:
    friend class Counted<Provider, ICredentialProvider, IID_ICredentialProvider>;
    ~Provider()
    {
        UnAdvise();
        releaseTiles();
    }

    void notify()
    {
        std::lock_guard lock(mutex_);
        if (events_ != nullptr) events_->CredentialsChanged(context_);
    }
    void joinNotifier()
    {
        if (notifier_.joinable()) notifier_.join();
    }
    void releaseTiles()
    {
        for (auto* tile : tiles_) tile->Release();
        tiles_.clear();
    }

    std::mutex mutex_;  // guards events_ and context_
    ICredentialProviderEvents* events_ = nullptr;
    UINT_PTR context_ = 0;
    std::vector<Tile*> tiles_;
    std::thread notifier_;
};

HRESULT Tile::SetSelected(BOOL* pbAutoLogon)
{
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    *pbAutoLogon = FALSE;
    if (events_ != nullptr) {
        ICredentialProviderCredentialEvents2* batched = nullptr;
        if (SUCCEEDED(events_->QueryInterface(IID_ICredentialProviderCredentialEvents2,
                                              reinterpret_cast<void**>(&batched)))) {
            batched->BeginFieldUpdates();
            pushSelectionChanges(batched);
            batched->EndFieldUpdates();
            batched->Release();
        } else {
            pushSelectionChanges(events_);
        }
    }
    if (behaves("changed-on-select")) provider_.credentialsChanged(false);
    if (behaves("changed-from-thread")) provider_.credentialsChanged(true);
    return S_OK;
}

class Factory final : public Counted<Factory, IClassFactory, IID_IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        auto* provider = new Provider;
        const HRESULT result = provider->QueryInterface(riid, ppvObject);
        provider->Release();
        return result;
    }
    HRESULT LockServer(BOOL fLock) override
    {
        gLocks += fLock ? 1 : -1;
        return S_OK;
    }

private:
    friend class Counted<Factory, IClassFactory, IID_IClassFactory>;
    ~Factory() = default;
};

}  // namespace

QV_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        // A library that stayed loaded since an earlier session starts afresh.
        gLocks = 0;
        readBehaviour();
        if (behaves("refuse-attach")) return FALSE;
        if (behaves("leak-block")) gLeakedBlock = CoTaskMemAlloc(24);
    } else if (reason == DLL_PROCESS_DETACH && behaves("double-free")) {
        void* block = CoTaskMemAlloc(8);
        CoTaskMemFree(block);
        CoTaskMemFree(block);
    }
    return TRUE;
}

QV_EXPORT HRESULT DllGetClassObject(REFCLSID, REFIID riid, void** ppv)
{
    auto* factory = new Factory;
    const HRESULT result = factory->QueryInterface(riid, ppv);
    if (SUCCEEDED(result) && behaves("keep-lock")) factory->LockServer(TRUE);
    factory->Release();
    return result;
}

QV_EXPORT HRESULT DllCanUnloadNow()
{
    return gObjects == 0 && gLocks == 0 && gThreads == 0 ? S_OK : S_FALSE;
}
