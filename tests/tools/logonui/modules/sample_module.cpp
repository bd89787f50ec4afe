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
//                       moment; it holds the module in use from its creation until it has ended
//   throw               GetCredentialAt throws
//   crash               GetCredentialCount aborts the process
//   remote-filter       the class factory also makes a filter: its Filter keeps every provider,
//                       its UpdateRemoteCredential copies the logon handed in into a new block
//                       that names the product's CLSID
//   short-out           that copy claims one byte more than its block holds
//   refuse-connect      the serializing tile's Connect answers E_FAIL
//   keep-user-array     the provider never gives back the user array LogonUI handed it
//   auto-logon          GetCredentialCount answers auto-logon TRUE with its default tile (the
//                       serializing tile when there is one), in its first enumeration only
//   auto-on-select      the serializing tile's SetSelected answers auto-logon TRUE, the first
//                       time that tile is selected
//   auto-logon-later    every enumeration after the first answers auto-logon TRUE with its
//                       default tile (the serializing tile when there is one)
//   keep-tiles          the enumerations after the first hand out the tile objects of the first
//                       (else each enumeration makes new ones and releases the old)
//
// In the credential dialog (CPUS_CREDUI) SetSerialization answers E_NOTIMPL, as the product's
// provider does there, and keeps a copy of the block it was handed, which a test in the same
// process reads through the export QvSampleDialogSerialization (wiped at DLL_PROCESS_DETACH).
//
// A tile's SetSelected passes the seam "sample: <title> selected" (platform/sim/seams.h) just
// before it returns: a test holds one tile's selection there while another's returns.
//
// The provider takes a user array (ICredentialProviderSetUserArray) and asks for its count. A
// tile reports the list items chosen and the check boxes set; a click on the link "Help" asks for
// a new enumeration from a thread of the provider.
//
// The serializing tile: when the environment variable QVTEST_SERIALIZATION is set (read at
// DLL_PROCESS_ATTACH), the enumeration has a third tile, "Tile C", that offers
// IConnectableCredentialProviderCredential. Its Connect shows "Checking the sign-in", asks
// QueryContinue and shows "QueryContinue answered S_OK" (or "... S_FALSE", after which its
// GetSerialization gives no credential). Its GetSerialization answers with the serialization the
// variable names: a ';'-separated list, one entry per GetSerialization in order (the last
// repeated), each one of
//   logon DOMAIN USER            a KERB_INTERACTIVE_UNLOCK_LOGON (MessageType 2; 7 when the
//                                scenario is unlock) with the text typed into the password field
//   logon-protected DOMAIN USER  the same, that password protected with CredProtectW
//   change DOMAIN USER NEW       a change-password request: the typed text the old password
//   bytes HEX                    the bytes as they are
//   none                         CPGSR_NO_CREDENTIAL_NOT_FINISHED without a serialization
// packed by the module itself over RtlInitUnicodeString and CredProtectW (zeroed blocks, no
// terminators), for the Negotiate package the LSA names and the product's CLSID, with
// CPGSR_RETURN_CREDENTIAL_FINISHED. Its ReportResult answers the status text
// "Logon result 0x<status>" (CPSI_SUCCESS for status 0, else CPSI_ERROR). The tile reports what
// it receives to the debugger output ("sample module: ..."), never a typed text.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/kerberos_logon.h"
#include "platform/kernel32.h"
#include "platform/lsa_logon.h"
#include "platform/module_thread.h"
#include "platform/ntdef.h"
#include "platform/ole32.h"
#include "platform/shlwapi.h"
#include "platform/sim/seams.h"
#include "platform/text.h"
#include "platform/wincred.h"
#include "platform/wingdi.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};
// Running threads of the module, handed back by the platform when each has ended.
std::atomic<std::int32_t> gThreads{0};
std::set<std::string> gBehaviour;
void* gLeakedBlock = nullptr;

// The serializing tile's answers (QVTEST_SERIALIZATION); empty: there is no such tile.
std::vector<std::string> gSerializations;

// What SetSerialization was handed in the credential dialog; guarded by gDialogMutex.
std::mutex gDialogMutex;
std::vector<std::uint8_t> gDialogBlock;
ULONG gDialogPackage = 0;
CLSID gDialogClsid{};

// The product's provider, which the serializations name.
constexpr CLSID kProductClsid = {
    0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};

bool behaves(const char* name) { return gBehaviour.count(name) != 0; }

void readBehaviour()
{
    gBehaviour.clear();
    const char* text = std::getenv("QVTEST_MODULE_BEHAVIOUR");
    std::istringstream list(text != nullptr ? text : "");
    for (std::string word; std::getline(list, word, ',');)
        if (!word.empty()) gBehaviour.insert(word);

    gSerializations.clear();
    const char* serializations = std::getenv("QVTEST_SERIALIZATION");
    std::istringstream entries(serializations != nullptr ? serializations : "");
    for (std::string entry; std::getline(entries, entry, ';');)
        if (!entry.empty()) gSerializations.push_back(entry);
}

void report(const std::string& text)
{
    OutputDebugStringW(qvplatform::toWide("sample module: " + text).c_str());
}

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void wipe(std::u16string& text)
{
    volatile char16_t* characters = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) characters[i] = 0;
}

void wipeBytes(std::vector<std::uint8_t>& bytes)
{
    volatile std::uint8_t* data = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
    bytes.clear();
}

// ---- The serializing tile's packing ---------------------------------------------------------

// A zeroed COM task memory block that strings are packed into, the way a provider packs: each
// string measured with RtlInitUnicodeString, its characters copied after the structure without a
// terminator, its Buffer the offset of those characters.
class PackedBlock {
public:
    PackedBlock(std::size_t head, const std::vector<const std::u16string*>& texts) : head_(head)
    {
        size_ = head;
        for (const auto* text : texts) {
            UNICODE_STRING measured{};
            RtlInitUnicodeString(&measured, text->c_str());
            strings_.push_back(measured);
            size_ += measured.Length;
        }
        block_ = static_cast<BYTE*>(CoTaskMemAlloc(size_));
        if (block_ != nullptr) std::memset(block_, 0, size_);
    }

    BYTE* block() const { return block_; }
    ULONG size() const { return static_cast<ULONG>(size_); }

    // Writes string `index` of the constructor's list at the record at `record`.
    void putString(std::size_t index, std::size_t record)
    {
        const UNICODE_STRING& measured = strings_[index];
        const std::uint64_t offset = next_ == 0 ? head_ : next_;
        std::memcpy(block_ + record + offsetof(UNICODE_STRING, Length), &measured.Length, 2);
        std::memcpy(block_ + record + offsetof(UNICODE_STRING, MaximumLength),
                    &measured.MaximumLength, 2);
        std::memcpy(block_ + record + offsetof(UNICODE_STRING, Buffer), &offset, 8);
        if (measured.Length != 0) std::memcpy(block_ + offset, measured.Buffer, measured.Length);
        next_ = offset + measured.Length;
    }

    void putUlong(std::size_t at, std::uint32_t value) { std::memcpy(block_ + at, &value, 4); }

private:
    std::size_t head_;
    std::size_t size_ = 0;
    std::size_t next_ = 0;
    std::vector<UNICODE_STRING> strings_;
    BYTE* block_ = nullptr;
};

// `clear` protected with CredProtectW for this machine; empty when it fails.
std::u16string protectedPassword(const std::u16string& clear)
{
    std::u16string input = clear;
    DWORD needed = 0;
    CRED_PROTECTION_TYPE type = CredUnprotected;
    CredProtectW(FALSE, input.data(), static_cast<DWORD>(input.size() + 1), nullptr, &needed,
                 &type);
    std::u16string output(needed, u'\0');
    const BOOL made = CredProtectW(FALSE, input.data(), static_cast<DWORD>(input.size() + 1),
                                   output.data(), &needed, &type);
    wipe(input);
    if (!made) return {};
    output.resize(std::char_traits<char16_t>::length(output.c_str()));
    return output;
}

ULONG negotiatePackage()
{
    HANDLE lsa = nullptr;
    ULONG id = 0;
    if (LsaConnectUntrusted(&lsa) != STATUS_SUCCESS) return 0;
    char name[] = "Negotiate";
    LSA_STRING package{9, 10, name};
    LsaLookupAuthenticationPackage(lsa, &package, &id);
    LsaDeregisterLogonProcess(lsa);
    return id;
}

std::vector<std::string> words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> found;
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

// The serialization an entry names, packed into `serialization`; false for "none" or an entry
// that cannot be packed.
bool packEntry(const std::string& entry, const std::u16string& typed,
               CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization)
{
    const auto word = words(entry);
    if (word.empty() || word[0] == "none") return false;
    BYTE* block = nullptr;
    ULONG size = 0;
    if (word[0] == "bytes" && word.size() == 2 && word[1].size() % 2 == 0) {
        size = static_cast<ULONG>(word[1].size() / 2);
        block = static_cast<BYTE*>(CoTaskMemAlloc(size == 0 ? 1 : size));
        for (ULONG i = 0; block != nullptr && i < size; ++i)
            block[i] = static_cast<BYTE>(std::stoul(word[1].substr(2 * i, 2), nullptr, 16));
    } else if ((word[0] == "logon" || word[0] == "logon-protected") && word.size() == 3) {
        const std::u16string domain = qvplatform::toWide(word[1]);
        const std::u16string user = qvplatform::toWide(word[2]);
        std::u16string password = word[0] == "logon" ? typed : protectedPassword(typed);
        PackedBlock packed(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON), {&domain, &user, &password});
        if (packed.block() != nullptr) {
            packed.putUlong(0, scenario == CPUS_UNLOCK_WORKSTATION ? KerbWorkstationUnlockLogon
                                                                   : KerbInteractiveLogon);
            packed.putString(0, offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName));
            packed.putString(1, offsetof(KERB_INTERACTIVE_LOGON, UserName));
            packed.putString(2, offsetof(KERB_INTERACTIVE_LOGON, Password));
        }
        wipe(password);
        block = packed.block();
        size = packed.size();
    } else if (word[0] == "change" && word.size() == 4) {
        const std::u16string domain = qvplatform::toWide(word[1]);
        const std::u16string user = qvplatform::toWide(word[2]);
        std::u16string newPassword = qvplatform::toWide(word[3]);
        PackedBlock packed(sizeof(KERB_CHANGEPASSWORD_REQUEST),
                           {&domain, &user, &typed, &newPassword});
        if (packed.block() != nullptr) {
            packed.putUlong(0, KerbChangePasswordMessage);
            packed.putString(0, offsetof(KERB_CHANGEPASSWORD_REQUEST, DomainName));
            packed.putString(1, offsetof(KERB_CHANGEPASSWORD_REQUEST, AccountName));
            packed.putString(2, offsetof(KERB_CHANGEPASSWORD_REQUEST, OldPassword));
            packed.putString(3, offsetof(KERB_CHANGEPASSWORD_REQUEST, NewPassword));
        }
        wipe(newPassword);
        block = packed.block();
        size = packed.size();
    }
    if (block == nullptr) return false;
    serialization = {negotiatePackage(), kProductClsid, size, block};
    return true;
}

// A detached thread that runs module code for a while after the call that started it, as a
// background check does; unloading the module under it would crash the process. Its count is
// taken before it is created, so a host that asks right after the call sees the module in use
// and the thread running, whether the thread has started yet or not.
void startBusyThread()
{
    AddModuleReferenceForThread(&gThreads);
    try {
        std::thread([] {
            ReleaseModuleReferenceAtThreadExit(&gThreads);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            OutputDebugStringW(u"sample module: background work done");
        }).detach();
    } catch (...) {
        ReleaseModuleReferenceOfUnstartedThread(&gThreads);
    }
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

class Tile final : public Counted<Tile, IConnectableCredentialProviderCredential,
                                  IID_ICredentialProviderCredential> {
public:
    Tile(Provider& provider, std::u16string name, bool serializing = false)
        : provider_(provider), name_(std::move(name)), serializing_(serializing)
    {
    }

    // Only the serializing tile is connectable.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (serializing_ && ppvObject != nullptr &&
            riid == IID_IConnectableCredentialProviderCredential) {
            *ppvObject = static_cast<IConnectableCredentialProviderCredential*>(this);
            AddRef();
            return S_OK;
        }
        return Counted::QueryInterface(riid, ppvObject);
    }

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
    HRESULT SetStringValue(DWORD dwFieldID, LPCWSTR psz) override
    {
        if (psz == nullptr) return E_INVALIDARG;
        const std::u16string text(psz);
        report("SetStringValue(field " + std::to_string(dwFieldID) + ", " +
               std::to_string(text.size()) + " characters)");
        if (dwFieldID == kPassword) {
            wipe(typed_);
            typed_ = text;
        }
        return S_OK;
    }
    HRESULT SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override
    {
        if (dwFieldID != kRemember) return E_INVALIDARG;
        report("SetCheckboxValue(field " + std::to_string(dwFieldID) + ", " +
               (bChecked ? "checked" : "unchecked") + ")");
        return S_OK;
    }
    HRESULT SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override
    {
        if (dwFieldID != kDomain || dwSelectedItem >= 2) return E_INVALIDARG;
        report("SetComboBoxSelectedValue(field " + std::to_string(dwFieldID) + ", item " +
               std::to_string(dwSelectedItem) + ")");
        return S_OK;
    }
    HRESULT CommandLinkClicked(DWORD dwFieldID) override;
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                             LPWSTR* ppszOptionalStatusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                         LPWSTR* ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override
    {
        if (!serializing_) return E_NOTIMPL;
        report("ReportResult(" + hex32(static_cast<std::uint32_t>(ntsStatus)) + ", " +
               hex32(static_cast<std::uint32_t>(ntsSubstatus)) + ")");
        if (ppszOptionalStatusText == nullptr || pcpsiOptionalStatusIcon == nullptr)
            return E_INVALIDARG;
        *pcpsiOptionalStatusIcon = ntsStatus == 0 ? CPSI_SUCCESS : CPSI_ERROR;
        return SHStrDupW(
            qvplatform::toWide("Logon result " + hex32(static_cast<std::uint32_t>(ntsStatus)))
                .c_str(),
            ppszOptionalStatusText);
    }

    HRESULT Connect(IQueryContinueWithStatus* pqcws) override
    {
        if (pqcws == nullptr) return E_INVALIDARG;
        if (behaves("refuse-connect")) return E_FAIL;
        pqcws->SetStatusMessage(u"Checking the sign-in");
        const HRESULT answer = pqcws->QueryContinue();
        cancelled_ = answer == S_FALSE;
        report(std::string("Connect: QueryContinue answered ") + (cancelled_ ? "S_FALSE" : "S_OK"));
        pqcws->SetStatusMessage(cancelled_ ? u"QueryContinue answered S_FALSE"
                                           : u"QueryContinue answered S_OK");
        return S_OK;
    }
    HRESULT Disconnect() override { return E_NOTIMPL; }

private:
    friend class Counted<Tile, IConnectableCredentialProviderCredential,
                         IID_ICredentialProviderCredential>;
    ~Tile()
    {
        if (events_ != nullptr && !behaves("keep-sink")) events_->Release();
        wipe(typed_);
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
    const bool serializing_;
    ICredentialProviderCredentialEvents* events_ = nullptr;
    std::u16string typed_;  // the password field's text
    bool cancelled_ = false;
    bool autoSelected_ = false;       // SetSelected answered auto-logon TRUE once
    std::size_t serializations_ = 0;  // GetSerialization calls so far
};

class Provider final : public Counted<Provider, ICredentialProvider, IID_ICredentialProvider>,
                       public ICredentialProviderSetUserArray {
public:
    using Base = Counted<Provider, ICredentialProvider, IID_ICredentialProvider>;

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject != nullptr && riid == IID_ICredentialProviderSetUserArray) {
            *ppvObject = static_cast<ICredentialProviderSetUserArray*>(this);
            AddRef();
            return S_OK;
        }
        return Base::QueryInterface(riid, ppvObject);
    }
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }

    HRESULT SetUserArray(ICredentialProviderUserArray* users) override
    {
        if (users == nullptr) return E_INVALIDARG;
        DWORD count = 0;
        users->GetCount(&count);
        users->AddRef();
        if (users_ != nullptr && !behaves("keep-user-array")) users_->Release();
        users_ = users;
        return S_OK;
    }

    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD) override
    {
        if (behaves("busy-thread")) startBusyThread();
        scenario_ = cpus;
        return behaves("refuse-scenario") ? E_NOTIMPL : S_OK;
    }
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) override
    {
        if (pcpcs == nullptr) return E_INVALIDARG;
        report("SetSerialization(package " + std::to_string(pcpcs->ulAuthenticationPackage) +
               ", " + std::to_string(pcpcs->cbSerialization) + " bytes)");
        if (scenario_ != CPUS_CREDUI) return S_OK;
        std::lock_guard lock(gDialogMutex);
        wipeBytes(gDialogBlock);
        gDialogBlock.assign(pcpcs->rgbSerialization,
                            pcpcs->rgbSerialization + (pcpcs->rgbSerialization != nullptr
                                                           ? pcpcs->cbSerialization
                                                           : 0));
        gDialogPackage = pcpcs->ulAuthenticationPackage;
        gDialogClsid = pcpcs->clsidCredentialProvider;
        return E_NOTIMPL;
    }
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario() const { return scenario_; }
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
        const bool first = enumerations_++ == 0;
        if (first || !behaves("keep-tiles")) {
            releaseTiles();
            tiles_ = {new Tile(*this, u"Tile A"), new Tile(*this, u"Tile B")};
            if (!gSerializations.empty()) tiles_.push_back(new Tile(*this, u"Tile C", true));
        }
        *pdwCount = static_cast<DWORD>(tiles_.size());
        const bool autoLogon =
            first ? behaves("auto-logon") : behaves("auto-logon-later");
        *pdwDefault = autoLogon ? static_cast<DWORD>(tiles_.size() - 1) : 1;
        *pbAutoLogonWithDefault = autoLogon ? TRUE : FALSE;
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
        if (users_ != nullptr && !behaves("keep-user-array")) users_->Release();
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
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario_ = CPUS_INVALID;
    ICredentialProviderEvents* events_ = nullptr;
    UINT_PTR context_ = 0;
    std::vector<Tile*> tiles_;
    std::thread notifier_;
    ICredentialProviderUserArray* users_ = nullptr;
    int enumerations_ = 0;
};

HRESULT Tile::GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                               CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                               LPWSTR* ppszOptionalStatusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    if (!serializing_) return E_NOTIMPL;
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    *pcpcs = {};
    *ppszOptionalStatusText = nullptr;
    *pcpsiOptionalStatusIcon = CPSI_NONE;
    const std::string& entry =
        gSerializations[std::min(serializations_++, gSerializations.size() - 1)];
    if (cancelled_) {
        cancelled_ = false;
        *pcpgsr = CPGSR_NO_CREDENTIAL_FINISHED;
        *pcpsiOptionalStatusIcon = CPSI_WARNING;
        return SHStrDupW(u"Sign-in cancelled", ppszOptionalStatusText);
    }
    if (!packEntry(entry, typed_, provider_.scenario(), *pcpcs)) {
        *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        return S_OK;
    }
    *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
    return S_OK;
}

HRESULT Tile::CommandLinkClicked(DWORD dwFieldID)
{
    if (dwFieldID != kHelp) return E_INVALIDARG;
    report("CommandLinkClicked(field " + std::to_string(dwFieldID) + ")");
    provider_.credentialsChanged(true);
    return S_OK;
}

HRESULT Tile::SetSelected(BOOL* pbAutoLogon)
{
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    *pbAutoLogon = serializing_ && behaves("auto-on-select") && !autoSelected_ ? TRUE : FALSE;
    autoSelected_ = autoSelected_ || *pbAutoLogon;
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
    std::string seam = "sample: ";
    for (const char16_t c : name_) seam += static_cast<char>(c);  // the titles are ASCII
    seam += " selected";
    qvsim::seamReached(seam.c_str());
    return S_OK;
}

// The filter of "remote-filter": keeps every provider and hands a remote logon on to the product.
class RemoteFilter final
    : public Counted<RemoteFilter, ICredentialProviderFilter, IID_ICredentialProviderFilter> {
public:
    HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD, GUID*, BOOL*, DWORD) override
    {
        return S_OK;
    }
    HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) override
    {
        if (pcpcsIn == nullptr || pcpcsOut == nullptr || pcpcsIn->rgbSerialization == nullptr)
            return E_INVALIDARG;
        auto* copy = static_cast<BYTE*>(CoTaskMemAlloc(pcpcsIn->cbSerialization));
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::memcpy(copy, pcpcsIn->rgbSerialization, pcpcsIn->cbSerialization);
        const ULONG claimed = pcpcsIn->cbSerialization + (behaves("short-out") ? 1 : 0);
        *pcpcsOut = {pcpcsIn->ulAuthenticationPackage, kProductClsid, claimed, copy};
        return S_OK;
    }

private:
    friend class Counted<RemoteFilter, ICredentialProviderFilter, IID_ICredentialProviderFilter>;
    ~RemoteFilter() = default;
};

class Factory final : public Counted<Factory, IClassFactory, IID_IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        if (riid == IID_ICredentialProviderFilter && behaves("remote-filter")) {
            auto* filter = new RemoteFilter;
            const HRESULT result = filter->QueryInterface(riid, ppvObject);
            filter->Release();
            return result;
        }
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
    } else if (reason == DLL_PROCESS_DETACH) {
        {
            std::lock_guard lock(gDialogMutex);
            wipeBytes(gDialogBlock);
        }
        if (behaves("double-free")) {
            void* block = CoTaskMemAlloc(8);
            CoTaskMemFree(block);
            CoTaskMemFree(block);
        }
    }
    return TRUE;
}

// The block SetSerialization was last handed in the credential dialog: copies up to `room` bytes
// to `bytes` and gives its size, package and CLSID; FALSE when there was none.
QV_EXPORT BOOL QvSampleDialogSerialization(BYTE* bytes, ULONG room, ULONG* size, ULONG* package,
                                           CLSID* clsid)
{
    std::lock_guard lock(gDialogMutex);
    if (gDialogBlock.empty() || size == nullptr || package == nullptr || clsid == nullptr)
        return FALSE;
    *size = static_cast<ULONG>(gDialogBlock.size());
    *package = gDialogPackage;
    *clsid = gDialogClsid;
    if (bytes != nullptr) std::memcpy(bytes, gDialogBlock.data(), std::min<std::size_t>(room, gDialogBlock.size()));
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
