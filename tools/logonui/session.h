// A LogonUI stand-in session: loads a credential-provider module with dlopen and drives it as
// LogonUI does, step by step, recording every call in both directions with its thread
// (call_log.h), keeping what the tiles show (tile_screen.h), and checking at the end that the
// module left nothing behind.
//
// The steps, in LogonUI's order:
//   load             dlopen, the exports, DllMain(DLL_PROCESS_ATTACH)
//   filter           when the machine has the "Credential Providers" key: DllGetClassObject(
//                    provider CLSID, IID_IClassFactory), CreateInstance(
//                    IID_ICredentialProviderFilter), the factory's Release, Filter(scenario,
//                    flags, the CLSIDs registered under the key in key order, rgbAllow at its
//                    start values), the filter's Release. A module without a filter face, or a
//                    Filter that fails, hides nobody. A provider the filter hides is not created.
//                    With a remote logon (the options' remoteLogon): after Filter, the
//                    filter's UpdateRemoteCredential(the logon, an empty out).
//   createProvider   DllGetClassObject(provider CLSID, IID_IClassFactory),
//                    CreateInstance(IID_ICredentialProvider), the factory's Release
//   setUsageScenario SetUsageScenario(scenario, flags); with a remote logon, then
//                    SetSerialization with the filter's out when it names the provider's CLSID,
//                    else with the logon itself when that does, else not at all; the out is
//                    zeroed and freed. In the credential dialog (CPUS_CREDUI) with the caller's
//                    incoming credential (the options' credUIIncoming, credui_caller.h): then
//                    SetSerialization with it, packed by the host, for the machine's Negotiate
//                    package and GUID_NULL; the block is zeroed and freed after the call
//   userArray        from Windows 8 on, before Advise: QueryInterface(
//                    IID_ICredentialProviderSetUserArray) and SetUserArray(the users LogonUI
//                    lists, user_array.h), unless the options play none; the host keeps the
//                    array for the session and checks at the end that the module gave back
//                    every reference it took
//   advise           Advise(the provider events sink, context)
//   readDescriptors  GetFieldDescriptorCount, GetFieldDescriptorAt for each index
//   enumerate        GetCredentialCount, GetCredentialAt for each index; per tile Advise(its
//                    events sink) and the field reads
//   select           SetDeselected of the tile selected before, SetSelected
//   selectTwoAtOnce  the same for two tiles at once, their SetSelected on two threads; the one
//                    that returned last shows selected
//   type             SetStringValue(field, text) on the selected tile
//   choose, check, click
//                    SetComboBoxSelectedValue, SetCheckboxValue or CommandLinkClicked on the
//                    selected tile
//   submit           on the selected tile: Connect(the host's IQueryContinueWithStatus) when it
//                    offers IConnectableCredentialProviderCredential, then GetSerialization,
//                    also after a Connect that failed (the tile's GetSerialization tells the
//                    user why); for CPGSR_RETURN_CREDENTIAL_FINISHED outside CPUS_CREDUI the
//                    serialization goes to the simulated LSA (lsa_handoff.h) and its status
//                    and sub-status to ReportResult. The credential dialog calls neither
//                    Connect nor ReportResult: the credential it returns goes to the dialog's
//                    caller, which checks it (credui_caller.h)
//   connect, getSerialization
//                    the two halves of submit on their own, for a host that calls them apart
//                    (GetSerialization without Connect, twice, or after another selection):
//                    Connect alone, and GetSerialization alone with what submit does with its
//                    answer
//   reportResult     ReportResult on the selected tile with a status and sub-status the host
//                    gives, no serialization or LSA before it (a host that reports what no
//                    LSA answered)
//   the user's hands on the machine, outside the logon screen (session_hands.cpp): touching,
//                    plugging and unplugging a security key, changing how it gives presence,
//                    putting the profile's card of a reader into it and taking it out; and in
//                    front of the biometric sensors (session_sensors.cpp): a finger on the
//                    reader, a face in front of the camera
// Auto-logon: when GetCredentialCount answers auto-logon TRUE with a default tile, the host
// submits that tile at once: without selecting it again when it is the very object that was
// selected before the enumeration (LogonUI keeps a tile it still shows selected; the host holds
// its reference to that tile until it has compared them, so that no new tile can take its
// address), else after selecting it. A tile whose SetSelected answers auto-logon TRUE is
// submitted at once too. Every submit, the host's own included, is kept (submits()).
//   unload           per tile UnAdvise and Release; the provider's UnAdvise and Release;
//                    DllCanUnloadNow, and when the module is still in use, once more when it is
//                    no longer: it answers S_OK (no object, server lock or thread of the module,
//                    a thread counted from its creation, before it first runs) and the biometric
//                    framework's thread is in no completion routine and has none to deliver; or
//                    when the bound has passed; or at once when nothing of the module runs or is
//                    still to run on another thread (nothing would end its use). Only a module
//                    no longer in use gets DllMain (DLL_PROCESS_DETACH) and dlclose; one still in
//                    use stays attached and loaded, and the report says so. Then the leak check
// A step returns false when the module refused it (a failing HRESULT, E_NOTIMPL included) or
// when a step it needs did not succeed; the refusal is recorded, and LogonUI's reaction follows:
// a provider that refuses the usage scenario is released at once, an enumeration stops at the
// first tile the module does not hand out. The field reads are GetFieldState and, by field type,
// GetStringValue, GetBitmapValue, GetCheckboxValue, GetComboBoxValueCount/At or
// GetSubmitButtonValue; every string, descriptor and bitmap received is freed (CoTaskMemFree,
// DeleteObject) as LogonUI does; a serialization is zeroed before it is freed, and read only when
// its COM task memory block holds its cbSerialization bytes. As LogonUI, the host reads a tile's
// fields once, when it gets the tile; from then on only the tile's events change what it shows.
//
// CredentialsChanged from the module, on any thread, only notes that a new enumeration is due;
// processEvents() makes it on the caller's thread.
//
// All steps are to be called from one thread, the host's, but for the user's hands on the machine,
// which any thread may call, also while a submit runs. An exception that leaves the module ends
// the step (false) and is reported; later steps do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "platform/sim/memory.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "tools/logonui/call_log.h"
#include "tools/logonui/credui_caller.h"
#include "tools/logonui/lsa_handoff.h"
#include "tools/logonui/remote_logon.h"
#include "tools/logonui/secret_bytes.h"
#include "tools/logonui/sensors.h"
#include "tools/logonui/signin_clock.h"
#include "tools/logonui/tile_screen.h"
#include "tools/logonui/user_array.h"

namespace qvlogonui {

class ReaderCards;

// The product's provider: {5C2E8A41-7B93-4F06-A1D8-3E6F92B07C15}.
inline constexpr CLSID CLSID_QuorvaneProvider = {
    0x5C2E8A41, 0x7B93, 0x4F06, {0xA1, 0xD8, 0x3E, 0x6F, 0x92, 0xB0, 0x7C, 0x15}};

// The provider a Remote Desktop client's logon names, another provider than the product's:
// {2F6C1B7E-8D43-4A95-B0E1-7C9A3D5E2F61}.
inline constexpr CLSID CLSID_RemoteClientProvider = {
    0x2F6C1B7E, 0x8D43, 0x4A95, {0xB0, 0xE1, 0x7C, 0x9A, 0x3D, 0x5E, 0x2F, 0x61}};

// What the provider events sink passes back with CredentialsChanged.
inline constexpr UINT_PTR ADVISE_CONTEXT = 0x51C0;

struct SessionOptions {
    std::string modulePath;
    CLSID providerClsid = CLSID_QuorvaneProvider;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON;
    DWORD scenarioFlags = 0;
    // The values rgbAllow holds when Filter is called, by position; TRUE past the end.
    std::vector<BOOL> filterStartValues = {};
    // How long the unload waits for module code that runs or is still to run on other threads
    // (threads of the module, platform/module_thread.h, and the biometric framework's completion
    // routines keep the module in use) before it reports the module as busy and leaves it
    // attached and loaded.
    std::chrono::milliseconds moduleThreadWait = std::chrono::seconds(60);
    // A logon handed in by a Remote Desktop client: packed by the host, for the machine's
    // Negotiate package and `remoteClsid`.
    std::optional<RemoteLogon> remoteLogon = std::nullopt;
    CLSID remoteClsid = CLSID_RemoteClientProvider;
    // Keeps the bytes of every serialization the module hands back (ReceivedSerialization::hex):
    // credential bytes, a password sent in clear included; off unless asked for.
    bool keepSerializationBytes = false;
    // Whether the session hands the provider a user array before Advise (from Windows 8 on, as
    // LogonUI does), and its users: none means the machine's (machineUsers()).
    bool playUserArray = true;
    std::optional<std::vector<LogonUser>> arrayUsers = std::nullopt;
    // The card of each simulated reader, by the reader's name, that the user takes out and puts
    // back (insertCard, removeCard): the machine profile's cards (AppliedProfile), those it left
    // out of their readers at the start too, each going in first with the PIN tries the profile
    // gives, and after a removal as it came out.
    std::map<std::string, qvsim::SmartCard> readerCards = {};
    // In the credential dialog: the credential its caller hands it to start from.
    std::optional<CredUIIncoming> credUIIncoming = std::nullopt;
};

// A serialization the module handed back (UpdateRemoteCredential's out, GetSerialization's).
struct ReceivedSerialization {
    std::string method;  // "UpdateRemoteCredential", "GetSerialization"
    ULONG package = 0;
    CLSID clsid{};
    ULONG size = 0;     // cbSerialization
    std::string hex;    // the cbSerialization bytes in lower-case hex, when kept
    // Why the block was not read: it is no COM task memory block, or smaller than
    // cbSerialization; empty when it was.
    std::string fault;
};

// "serialization <method> package=<decimal> clsid=<GUID> size=<decimal>", with " hex=..." when
// the bytes were kept.
std::string serializationLine(const ReceivedSerialization& serialization);

// What became of the remote logon.
struct RemoteOutcome {
    std::string error;  // why the host could not make it; empty when it did
    ULONG package = 0;  // the machine's Negotiate package
    CLSID clsid{};      // the provider it names
    ULONG size = 0;
    std::optional<HRESULT> updateRemoteCredential;  // none without a filter
    std::optional<ReceivedSerialization> out;        // the filter's out, when it held a buffer
    enum class Handed { None, Out, In };
    Handed handed = Handed::None;                // what SetSerialization got
    std::optional<HRESULT> setSerialization;      // none when it was not called
};

// What became of the credential dialog's incoming credential.
struct CredUIIncomingOutcome {
    std::string error;  // why the host could not hand it in; empty when it did
    ULONG package = 0;  // the machine's Negotiate package
    ULONG size = 0;
    std::optional<HRESULT> setSerialization;  // none when it was not called
};

// What one submit did.
struct SubmitOutcome {
    std::size_t tile = 0;
    // The host submitted on its own: auto-logon from GetCredentialCount or SetSelected.
    bool automatic = false;
    // After how many QueryContinue calls answered S_OK the user cancels; none: never.
    std::optional<unsigned> cancelAfter;
    bool connectable = false;                // the tile offered IConnectableCredentialProviderCredential
    std::optional<HRESULT> connect;
    std::vector<std::string> statusMessages;  // what the tile showed during Connect
    // None when the step does not call it (connect() alone) or an exception ended the submit.
    std::optional<HRESULT> getSerialization;
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    std::string statusText;
    CREDENTIAL_PROVIDER_STATUS_ICON statusIcon = CPSI_NONE;
    std::optional<ReceivedSerialization> serialization;
    std::optional<LsaOutcome> lsa;  // none when nothing went to the LSA
    // In the credential dialog: what its caller made of the credential handed back.
    std::optional<CallerCheck> caller;
    std::optional<HRESULT> reportResult;
    std::string resultText;
    CREDENTIAL_PROVIDER_STATUS_ICON resultIcon = CPSI_NONE;
};

// "CPGSR_RETURN_CREDENTIAL_FINISHED", or the number.
std::string responseText(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response);
// "CPSI_ERROR", or the number.
std::string statusIconText(CREDENTIAL_PROVIDER_STATUS_ICON icon);

// What GetCredentialCount answered.
struct CredentialCount {
    DWORD count = 0;
    DWORD defaultTile = CREDENTIAL_PROVIDER_NO_DEFAULT;
    bool autoLogonWithDefault = false;
};

struct TileState {
    std::vector<FieldView> fields;
    bool selected = false;
    std::optional<bool> autoLogon;  // what SetSelected answered, once selected
};

// A registered provider after the filter step.
struct FilteredProvider {
    CLSID clsid{};
    std::string name;  // the default value of its key
    BOOL startValue = TRUE;
    // rgbAllow after a Filter that succeeded; TRUE when there was no filter or it failed.
    BOOL allowed = TRUE;
};

struct FilterOutcome {
    // Filter's answer; none when no filter instance was made (or the step stopped before).
    std::optional<HRESULT> result;
    std::vector<FilteredProvider> providers;
};

// How the session ended; complete once unload() has run.
struct SessionReport {
    std::string loadError;       // why the module could not be loaded; empty when it was
    std::string escaped;         // the first exception that left the module
    std::optional<HRESULT> canUnloadNow;  // DllCanUnloadNow's last answer
    // Threads of the module still running (or created and still to run) when the unload stopped
    // waiting for them.
    std::size_t busyModuleThreads = 0;
    // The biometric framework's thread was in a completion routine or had one to deliver when the
    // unload stopped waiting.
    bool completionRoutineDue = false;
    bool unloaded = false;       // DllMain(DLL_PROCESS_DETACH) and dlclose done
    // CoTaskMem blocks allocated during the session and still live after it.
    std::vector<qvsim::CoTaskMemBlock> liveBlocks;
    std::string coTaskMemReport;  // qvsim::coTaskMemReport of those blocks
    // CoTaskMemFree calls of the session that freed nothing (double frees, foreign pointers).
    std::vector<qvsim::CoTaskMemFaultReport> coTaskMemFaults;
    std::size_t blocksReceived = 0;  // blocks the module handed to the host, which freed them
    long sinkReferencesKept = 0;     // references to the host's sinks the module still holds
    // References to the user array and its users the module kept (or gave back once too often),
    // and which; 0 without an array.
    long userArrayReferences = 0;
    std::string userArrayReport;
    long long bitmapsLeft = 0;       // bitmaps made during the session and not deleted
    // Serializations whose block did not hold what cbSerialization claims.
    std::vector<std::string> serializationFaults;

    // "3 CoTaskMem blocks left", "DllCanUnloadNow answered S_FALSE", ...; empty for a clean end.
    std::vector<std::string> problems() const;
    bool clean() const { return problems().empty(); }
};

// The steps of Session::start() that can stop it (advise cannot: LogonUI goes on without the
// provider's events).
// Filter stops it when the filter hid the provider the session drives.
enum class StartStep { Load, Filter, CreateProvider, SetUsageScenario, ReadDescriptors, Enumerate };

class Session {
public:
    explicit Session(SessionOptions options);
    // Unloads the module when unload() has not run.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool load();
    // True when the filter step ran and Filter answered with success; false also when the
    // machine has no "Credential Providers" key and the step was left out.
    bool filter();
    bool createProvider();
    bool setUsageScenario();
    bool advise();
    bool readDescriptors();
    bool enumerate();
    bool userArray();
    bool select(std::size_t tile);
    // LogonUI's two threads each selecting a tile at the same moment: SetDeselected of the tiles
    // selected before, then SetSelected of `first` on the caller's thread and of `second` on
    // another, started together. LogonUI shows one tile selected after, as it always does: the
    // one whose SetSelected returned last (selectedTile() names it; the next select() deselects
    // it alone). False when either refused, or for a tile that is not there or twice the same.
    // The same holds for any two selections that overlap (a select() on each of two threads):
    // the one that returned last stands.
    bool selectTwoAtOnce(std::size_t first, std::size_t second);
    // SetStringValue on the selected tile; false without one, or when the tile refused.
    bool type(DWORD fieldId, const std::u16string& text);
    // SetComboBoxSelectedValue, SetCheckboxValue and CommandLinkClicked on the selected tile;
    // false without one, or when the tile refused.
    bool choose(DWORD fieldId, DWORD item);
    bool check(DWORD fieldId, bool checked);
    bool click(DWORD fieldId);
    // Submits the selected tile; none without one (or after a fault before the submit). With
    // `cancel`, QueryContinue answers S_FALSE from the first call on.
    std::optional<SubmitOutcome> submit(bool cancel = false);
    // Submits the selected tile; QueryContinue answers S_OK to the first `queries` calls and
    // S_FALSE from then on.
    std::optional<SubmitOutcome> submitCancellingAfter(unsigned queries);
    // The halves of a submit on the selected tile, each kept as a submit of its own (the other
    // half's members left empty); none without a selected tile (or after a fault). connect():
    // Connect when the tile offers it, QueryContinue answering S_FALSE after `cancelAfter` calls
    // answered S_OK (never without it). getSerialization(): GetSerialization, and for a finished
    // credential the LSA and ReportResult, as submit does.
    std::optional<SubmitOutcome> connect(std::optional<unsigned> cancelAfter = std::nullopt);
    std::optional<SubmitOutcome> getSerialization();
    // GetSerialization on the selected tile, on a thread of its own, while this thread deselects
    // the tile `delay` after the call began; LogonUI drops what the deselected tile handed out
    // (wiped and freed, never to the LSA, no ReportResult). Kept as a submit of its own; none
    // without a selected tile (or after a fault).
    std::optional<SubmitOutcome> getSerializationDeselectingAfter(std::chrono::microseconds delay);
    // ReportResult(`status`, `subStatus`) on the selected tile, kept as a submit of its own (only
    // its result members set); none without a selected tile (or after a fault).
    std::optional<SubmitOutcome> reportResult(NTSTATUS status, NTSTATUS subStatus = 0);
    // Enumerates again when the provider asked for it since the last enumeration; true when it
    // did (and the enumeration succeeded).
    bool processEvents();
    // Waits up to `timeout` until field `fieldId` of the selected tile shows in the selected tile
    // (a list with at least one item): a tile that loads in the background shows its fields
    // through its events. False without a selected tile, or when the time ran out.
    bool waitForField(DWORD fieldId, std::chrono::milliseconds timeout);
    // Waits up to `timeout` for CredentialsChanged; true when it came (processEvents() then
    // enumerates).
    bool waitForCredentialsChanged(std::chrono::milliseconds timeout);
    // Waits up to `timeout` until field `fieldId` of the selected tile shows in the selected tile
    // with a text that holds `text` (as the screen keeps it: a password field's as '*'s). False
    // without a selected tile, or when the time ran out.
    bool waitForText(DWORD fieldId, const std::string& text, std::chrono::milliseconds timeout);

    // ---- The user's hands on the machine (any thread) ----
    // Each throws std::invalid_argument with the machine's reason when the machine refuses: a key
    // it lacks, a key plugged in already or not plugged in, a card key plugged, ...
    // A touch of the key: true when a request waiting for presence took it; false when it is
    // kept for the next request that asks.
    bool touchSecurityKey(const std::string& key) const;
    void plugSecurityKey(const std::string& key) const;
    void unplugSecurityKey(const std::string& key) const;
    void setSecurityKeyPresence(const std::string& key, qvsim::SecurityKeyPresence presence) const;
    // Puts the reader's card into it (an NFC key: tapped on it), or takes the reader's card out
    // (lifted) and hands it back as it came out. The reader's card is the one its last removal
    // took out, PIN tries and all, and before any removal the one options().readerCards gives.
    // Also refused under the pcsc-lite back end, whose cards are pcscd's, for a reader
    // readerCards gives no card, and by the machine for a reader that holds a card already
    // (insert) or none (remove).
    void insertCard(const std::string& reader) const;
    qvsim::SmartCard removeCard(const std::string& reader) const;

    // ---- The user in front of the biometric sensors (any thread, session_sensors.cpp) ----
    // `person` is kUnknownPerson, a SID or an account name (the machine resolves it; one it
    // does not know throws std::invalid_argument). Each waits up to `timeout` for an operation
    // waiting for the sensor, raises the event, and waits (within a bound of its own) for the
    // framework to deliver what it caused.
    // A finger on the reader: ends the pending identifications.
    SensorStep touchFinger(const std::string& person, std::chrono::milliseconds timeout) const;
    // A face arriving, moving or leaving, or recognised with the people in view (only a
    // recognition names people; others throw std::invalid_argument): every presence watch gets it.
    SensorStep showFace(FaceChange change, const std::vector<std::string>& people,
                        std::chrono::milliseconds timeout) const;
    void unload();

    // load, filter, createProvider, setUsageScenario, userArray, advise, readDescriptors and
    // enumerate; stops
    // at the first step that fails (not at a filter that fails, only at one that hides the
    // provider) and returns it, none when the tiles are enumerated.
    std::optional<StartStep> start();

    // start(), then select the default tile (the first when there is no default); stops at the
    // first step that fails. True when a tile was selected.
    bool play();

    const SessionOptions& options() const;
    // From now on every call into the module runs inside `around`, on the calling thread, and so
    // does every wait of a step for such a call on a thread of the step's own (none: as they
    // are): a host that plays LogonUI's two threads and keeps its own books on one thread at
    // a time lets the other thread's step go on while this one is in the module.
    using ModuleCallWrapper = std::function<void(const std::function<void()>& call)>;
    void setAroundModuleCall(ModuleCallWrapper around);
    // Each sign-in's real time from SetSelected to the end of ReportResult (signin_clock.h).
    std::vector<SignInSpan> signInSpans() const;
    // From the module's load to the end of the first enumeration that gave a tile; none before.
    std::optional<std::chrono::nanoseconds> firstTileShown() const;
    const CallLog& log() const;
    bool hasProvider() const;
    std::vector<FieldDescriptor> descriptors() const;
    // What the filter step did; none when it did not run.
    std::optional<FilterOutcome> filterOutcome() const;
    // Whether the filter step hid the provider the session drives.
    bool providerHidden() const;
    std::optional<CredentialCount> credentialCount() const;
    // What became of the remote logon; none without one, or before the filter or provider step.
    std::optional<RemoteOutcome> remoteOutcome() const;
    // What became of the credential dialog's incoming credential; none without one, or before
    // the scenario step.
    std::optional<CredUIIncomingOutcome> credUIIncomingOutcome() const;
    // The selected tile; none before a selection.
    std::optional<std::size_t> selectedTile() const;
    // The tile LogonUI selects when nobody chooses one: the provider's default tile, else the
    // first; none without tiles.
    std::optional<std::size_t> defaultSelection() const;
    std::vector<TileState> tiles() const;
    const SessionReport& report() const;

    // ---- What the host received, for tests ----
    // The user array played; none before userArray() played one.
    const UserArray* playedUserArray() const;
    // Every submit so far, the host's own (auto-logon) included, in order.
    std::vector<SubmitOutcome> submits() const;
    // Every status text the tiles showed during Connect, over all submits, in order.
    std::vector<std::string> statusTexts() const;
    // The bytes of the last serialization GetSerialization handed out (wiped when the session
    // goes); empty before the first.
    const SecretBytes& lastSerializationBytes() const;
    // What the LSA answered to each serialization handed to it, in order.
    std::vector<LsaOutcome> lsaAnswers() const;
    // The user the LSA signed in ("QV-WKS01\demo" as the logon named it, "." for the machine; a
    // logon the LSA records without domain, a certificate logon, by its user alone, the UPN
    // "jdoe@corp.example.com"), none while nobody is: the last logon the LSA accepted.
    std::optional<std::string> signedInUser() const;
    // In the credential dialog: the account ("DOMAIN\user", or a UPN) of the last credential
    // the dialog handed back and its caller accepted; none while there is none.
    std::optional<std::string> credentialDialogAccount() const;
    // The accounts ("DOMAIN\user" as the request named them) whose change-password request the
    // LSA accepted, in order.
    std::vector<std::string> passwordsChanged() const;

private:
    class Impl;
    // The cards of the simulated readers in the user's hands.
    ReaderCards& readerCards() const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvlogonui
