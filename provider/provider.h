// kestrov::Provider: the COM object LogonUI (or the credential dialog) creates through the class
// factory and drives through the credential-provider interfaces. This part holds its COM identity,
// its creation with the fallback to the crash provider, LogonUI's event sink, the user array, the
// field descriptors, the usage-scenario gate (provider_scenario.cpp), the filter that hides the
// other providers (provider_filter.cpp), the intake of the serializations a remote logon brings
// (provider_serialization.cpp), the enumeration of its tiles (provider_enumeration.cpp, with
// the users in provider_users.cpp and the tiles of each scenario in provider_scenario_tiles.cpp),
// and the smart cards' tiles with the reading of the connected cards (provider_smart_cards.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/credentialprovider.h"
#include "provider/provider_links.h"
#include "provider/refresh_event.h"
#include "provider/tile_link.h"
#include "runtime/async_task.h"
#include "tiles/credential_owner.h"

namespace nc::smartcard {
class SmartCardManager;
class ReaderRemovalWatch;
enum class ProcessingState : int;
}

namespace kestrov {

class Credential;
class User;

// The users to show, by qualified name (".\demo", "CORP\alice"), compared byte by byte: the
// same map as nc::win::UserMap.
using UsersMap = std::map<std::string, std::shared_ptr<User>>;

// What the serialization intake recorded on a provider (a copy taken under its lock).
struct SerializationIntake {
    bool serializationReceived = false;  // a non-empty serialization arrived outside CredUI
    bool rdpSmartCardLogon = false;      // it was a certificate logon, with a smart-card manager
    std::shared_ptr<User> remoteUser;    // the user of an interactive logon that could be parsed
    // The kept certificate logon; its buffer remains the provider's.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION serialization{};
    // The reader the kept logon's PIN was tied to (a logon that names no card); empty: none.
    std::u16string pinReader;
};

class Provider : public ICredentialProvider,
                 public ICredentialProviderFilter,
                 public ICredentialProviderSetUserArray,
                 public CredentialOwner {
public:
    // A new provider handed out as `riid` in *ppv; the caller holds its reference. When the
    // provider cannot be made (its environment cannot be built, for example), the failure goes
    // to the event log and the caller receives the crash provider instead. E_OUTOFMEMORY when
    // the object cannot be allocated; an interface it does not serve gives E_NOINTERFACE and
    // leaves no provider behind.
    static HRESULT CreateInstance(REFIID riid, void** ppv);

    // Hands out the face `riid` names without adding a reference, and remembers its name for the
    // debugger lines.
    HRESULT MapSupportedInterfaces(REFIID riid, void** ppv);

    // IUnknown (every face)
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ICredentialProvider
    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) override;
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) override;
    HRESULT Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) override;
    HRESULT UnAdvise() override;
    HRESULT GetFieldDescriptorCount(DWORD* pdwCount) override;
    HRESULT GetFieldDescriptorAt(DWORD dwIndex,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) override;
    HRESULT GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                               BOOL* pbAutoLogonWithDefault) override;
    HRESULT GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) override;
    virtual ~Provider();

    // ICredentialProviderFilter
    HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags, GUID* rgclsidProviders,
                   BOOL* rgbAllow, DWORD cProviders) override;
    HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) override;

    // ICredentialProviderSetUserArray
    HRESULT SetUserArray(ICredentialProviderUserArray* users) override;

    // The name of a usage scenario in the log lines: "logon", "unlock", "change-password",
    // "credui", "plap", "unknown" for any other value.
    static const char* _usageScenarioName(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus);

    // The scenario and flags of the last accepted SetUsageScenario (0 before the first); any
    // thread may read them.
    CREDENTIAL_PROVIDER_USAGE_SCENARIO usageScenario() const { return _usageScenario; }
    DWORD usageFlags() const { return _usageFlags; }
    // The smart-card manager SetUsageScenario made; empty while smart cards are disabled or the
    // manager could not be made. The caller's share keeps it alive.
    std::shared_ptr<nc::smartcard::SmartCardManager> smartCardManager();

    // ---- What the tiles ask of their provider (provider_refresh_gate.cpp) ----------------------
    // The refresh gate: a new provider holds refresh events back until a tile lets them through;
    // the change-password state freezes the pause until it ends. Events held back meanwhile wait
    // in the refresh queue (provider_refresh_events.cpp).
    Provider* provider() override { return this; }
    void disableRefreshUIEvents() override;
    void enableRefreshUIEvents() override;
    void enterOnUserChangePasswordState(const std::shared_ptr<User>& user) override;
    void leaveUserChangePasswordState() override;
    std::shared_ptr<User> getChangePasswordUser() override;
    // Both tell every tile of _tilesToTell, listed or not.
    void changePasswordStateEnded(const std::shared_ptr<User>& account) override;
    // The record lives with the tile link, which outlives the provider while a tile does.
    TileSelection& tileSelection() override { return _tileLink->tileSelection(); }
    void selectionMovedFrom(std::uint64_t serial) override;
    std::uint64_t changeStateEpochOf(const std::string& sid) override;
    bool hasUserArray() override;
    // The reading of the connected smart cards (provider_smart_cards.cpp): 0 none, 1 running,
    // 2 finished; any thread.
    std::int32_t getLoadConnectedScTaskStatus() override;
    // Starts a reading unless one runs; a finished one is dropped first.
    void loadConnectedSmartCards() override;
    // Whether refresh events go through now.
    bool refreshUIEventsEnabled() const { return _refreshUIEventsEnabled.load(); }

    // ---- Refresh events (provider_refresh_events.cpp) ----
    // Appends a copy of `event` to the queue and wakes the refresh-events thread; any thread.
    void pushRefreshCredentialsEventQueue(const RefreshEvent& event);
    // Starts the refresh-events thread, at most once per provider; a thread that cannot be
    // started is logged at ERROR and tried again by the next call.
    void _startRefreshEventsMonitorThread();
    // The handler of the event's type; DEBUG "Invalid Refresh Event" for an unknown type.
    void _dispatchRefreshEvent(const RefreshEvent& event);
    void _autoSubmitCredEventHandler(const RefreshEvent& event);
    void _smartcardStateChangedEventHandler(const RefreshEvent& event);
    void _smartcardLoadingMessageEventHandler(const RefreshEvent& event);
    // True once no tile reports a pending background task, looking every 50 milliseconds of the
    // steady clock; false when `seconds` pass first or the provider is being destroyed.
    bool _waitForCredentialsBackgroundTasks(std::int64_t seconds);
    // Shows or hides the smart-card loading message on every tile of the current list.
    void toogleSCLoadingMessageOnCredentials(bool show);
    // Hands the smart-card manager the two callbacks below, when there is a manager, the
    // scenario is not a password change, no card logon came with a remote session and the
    // refresh thread runs; each refusal has its DEBUG line.
    void _startSmartCardMonitorThread();
    // The smart-card manager's callbacks: each pushes its event.
    void _onReadersChanged(nc::smartcard::SmartCardsByUser inserted,
                           nc::smartcard::SmartCardsByUser removed);
    void _onProcessingStateChanged(nc::smartcard::ProcessingState state);
    // The position of the first tile whose id is exactly `id`; -1 when none.
    std::int64_t _findCredentialById(const std::string& id);
    // The refresh reason and its payload the handlers left, reset to None; the enumeration
    // consumes it.
    PendingRefresh takeRefreshReason();
    // A copy of the refresh reason and its payload, left in place.
    PendingRefresh peekRefreshReason();
    // A share of every tile of the current list, taken under the provider's lock.
    std::vector<std::shared_ptr<Credential>> credentialsSnapshot();
    // The tiles a change state's end and a selection's move are told to: every live tile the
    // provider made (the list, the list an enumeration lets go, tiles of earlier enumerations
    // LogonUI still holds) and any other tile the list holds.
    std::vector<std::shared_ptr<Credential>> _tilesToTell();
    // For tests: replaces the tile list as an enumeration would.
    void setCredentialsForTest(std::vector<std::shared_ptr<Credential>> credentials);

    // Makes a tile of class T from `arguments` and appends it when its creation did not fail
    // (provider_create_and_add.h); returns the creation's HRESULT, or the program error code of
    // an exception, which never leaves.
    template <typename T, typename... Arguments>
    int _createAndAdd(Arguments&&... arguments);
    // _createAndAdd for a tile that reaches the provider through the provider's tile link and
    // keeps a share of it: T takes (scenario, flags, owner, arguments...), and the owner it
    // receives is the link.
    template <typename T, typename... Arguments>
    int _createAndAddLinked(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                            Arguments&&... arguments)
    {
        return _createAndAdd<LinkedTile<T>>(_tileLink, cpus, flags,
                                            std::forward<Arguments>(arguments)...);
    }

    // ---- Default tile (provider_default_tile.cpp) ----
    // Same SID, name, locality and domain names (letter case aside).
    static bool _sameUser(const User& a, const User& b);
    // The index of the last user's tile with that user's last method (the smart-card method
    // after a card change); 0 when none.
    int _getDefaultCredentialIndex(RefreshReason reason = RefreshReason::None);
    // The enumeration's answer after a refresh event, without rebuilding the list.
    HRESULT _getCredentialCountRefresh(const PendingRefresh& pending, DWORD* pdwDefault,
                                       BOOL* pbAutoLogonWithDefault, DWORD* pdwCount);
    // Whether `tile` is one the first search for the default takes: a multi-factor tile of
    // `lastUser` with `method`; for the smart-card method only the tile of `lastCard` (the card
    // the user signed in with last) or the user's smart-card loading tile, and none without a
    // recorded card.
    static bool _isDefaultCandidate(const std::shared_ptr<Credential>& tile, const User& lastUser,
                                    int method,
                                    const std::optional<nc::smartcard::SmartCardInfo>& lastCard);

    // ---- Smart cards (provider_smart_cards.cpp) ----
    // The card tiles a card change adds and removes: the tiles of the inserted cards (and, once
    // one was added, no smart-card loading tile any more), the first tile of each removed card
    // gone, the loading message hidden on every tile that remains.
    void _addSmartcardsCredentialOnRefresh(const SmartcardStateChangeData& data);
    // One card tile per record, for the shown user whose user principal name it carries, else
    // for the user the cache gives for it; a card that already has a tile gets no second one.
    // Whether a tile was added; nothing while smart cards are disabled.
    bool _addCredentialsForSmartCards(nc::smartcard::SmartCardsByUser cards);
    // Drops the provider's shares of the previous list.
    void _releaseCredentials(std::vector<std::shared_ptr<Credential>>& previous);
    // For tests: the users of the per-user tiles, as an enumeration would leave them.
    void setUsersForTest(std::vector<std::shared_ptr<User>> users) { _users = std::move(users); }
    const std::vector<std::shared_ptr<User>>& usersForTest() const { return _users; }

    // CredentialOwner: a tile that submits by itself, and LogonUI's re-enumeration. The
    // enumeration that answers the event turns auto-logon on only while the record still holds
    // `selection` (judged under the selection lock).
    void pushAutoSubmitEvent(const std::string& credentialId,
                             const TileSelection::Stamp& selection) override;
    // The same without a selection to judge: the enumeration names the tile whatever LogonUI
    // selected.
    void pushAutoSubmitEvent(const std::string& credentialId);
    void refreshCredentials() override;

    // For tests only: what SetSerialization recorded, as the enumeration and the smart-card
    // reading find it.
    SerializationIntake serializationIntakeForTest();

private:
    // Takes a module reference and builds the process environment, which may throw.
    Provider();

    // ---- The rebuild of the tile list (GetCredentialCount without a refresh reason) ----
    // Empties the tile list and the users of the per-user tiles.
    void _clearCredentials();
    // The password-reset tile alone (access level 4 outside a password change).
    HRESULT _getCredentialCountSSPROnly(DWORD* pdwCount, DWORD* pdwDefault,
                                        BOOL* pbAutoLogonWithDefault);
    // A remote session that handed in a serialization.
    HRESULT _getCredentialCountRemoteSession(DWORD* pdwCount, DWORD* pdwDefault,
                                             BOOL* pbAutoLogonWithDefault);
    // The error tile of an empty list: message 60, count 1 and default 0; when even that tile
    // cannot be made, count 0 and no default.
    void _addErrorCredentialForEmptyList(DWORD* pdwCount, DWORD* pdwDefault);
    // The users to show (provider_users.cpp); a failure to load them is logged and leaves the
    // map empty. _loadUsers and _loadSessionUser answer a program error code, 0 for success.
    UsersMap _getUsersMap();
    int _loadUsers(UsersMap& users);
    int _loadSessionUser(UsersMap& users);
    // The tiles of each scenario (provider_scenario_tiles.cpp).
    void _addCredentialsForLoginScenarios(const UsersMap& users);
    int _addUserCredentials(const UsersMap& users);
    int _addBiometricCredentials(const std::shared_ptr<User>& user);
    void _addLoadSmartCardsCredentials(bool withoutUser);
    void _addCredentialsForChangePasswordScenario(const UsersMap& users);
    // The tile of a typed user, in the logon scenarios and a Remote Desktop connection whose
    // credentials were not recognized.
    void _addOtherUserCredential();

    // ---- The reading of the connected smart cards (provider_smart_cards.cpp) ----
    // Starts the reading on a thread of its own; called with _smartCardsTaskMutex held, so that
    // two selections start one reading. False, with the ERROR line, when no thread could be made.
    bool _executeLoadSmartCardsBackgroundTask();
    // The reading's body: _loadSmartCards, with what it throws logged and the loading message
    // taken away.
    void _loadSmartCardsTask();
    // Refresh events paused and the loading message on every tile while the cards are read; the
    // cards found go to the refresh thread as one card change.
    void _loadSmartCards();
    // Removes the first card tile of `card` from the list; the share it held goes to `removed`.
    void _removeSmartCardCredential(const nc::smartcard::SmartCardInfo& card,
                                    std::vector<std::shared_ptr<Credential>>& removed);
    // Whether a card tile of `card` is in the list.
    bool _hasSmartCardCredential(const nc::smartcard::SmartCardInfo& card);

    std::string interfaceName();
    // The debugger line "  Provider::<method>(<interface name>)".
    void methodLine(const char* method);

    // Makes, keeps or drops the smart-card manager as the configuration says (SetUsageScenario).
    void _applySmartCardSetting(bool enabled);
    // The SetUsageScenario result for the scenario, with its DEBUG line when it is refused.
    HRESULT _judgeScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) const;
    // Whether Filter hides nobody in the credential dialog; logs why.
    bool _leaveCredUiUnfiltered(DWORD dwFlags) const;

    // The serialization intake (SetSerialization): the user of an interactive logon, and the copy
    // of a certificate logon kept when its PIN can be tied to a card.
    HRESULT _setSerializationKerbInterctiveLogon(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs);
    HRESULT _setSerializationCertificateLogon(
        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs);
    // Replaces the kept copy (wiping the one before, and ending the watch of its PIN's reader)
    // with a copy of `pcpcs`; the PIN of a logon that names no card then serves only the card in
    // `pinReader` (empty: no card), for as long as that reader stays connected.
    void _keepSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs,
                            const std::u16string& pinReader);
    // Starts the watch of the reader the client's PIN was just tied to; a watch that cannot be
    // started forgets the tie at once.
    void _watchClientPinReader(nc::smartcard::SmartCardManager& manager,
                               const std::u16string& pinReader);
    // The tied reader went away (or could no longer be watched), on the watch's thread: the kept
    // logon is wiped, the tie is forgotten, and every card tile drops the PIN it took from it. A
    // reader plugged in later under the same name never gets the PIN.
    void _forgetClientPinTie();
    // The readers the smart-card manager lists; a failure is logged and gives none.
    std::vector<std::u16string> _getConnectedReadersNoThrow();

    // Written by SetUsageScenario on LogonUI's thread, read by the provider's own threads.
    std::atomic<CREDENTIAL_PROVIDER_USAGE_SCENARIO> _usageScenario{CPUS_INVALID};
    std::atomic<DWORD> _usageFlags{0};
    // LogonUI's sink with its context and its user list; they keep a lock of their own.
    ProviderLinks _links;
    // The tiles, the smart-card manager and the interface name are read and replaced under
    // _mutex: LogonUI's threads and the provider's own threads meet there.
    std::mutex _mutex;
    std::vector<std::shared_ptr<Credential>> _credentials;
    // Its destruction joins the manager's threads, whose callbacks call into the provider: it is
    // released only after _mutex is let go, and first in the destructor.
    std::shared_ptr<nc::smartcard::SmartCardManager> _smartCardManager;
    std::atomic<std::int64_t> _refCount{1};
    // The refresh gate, set and read by any thread.
    std::atomic<bool> _refreshUIEventsEnabled{false};
    std::atomic<bool> _inUserChangePasswordState{false};
    // The user whose password is being changed; read and replaced under _changePasswordMutex.
    std::mutex _changePasswordMutex;
    std::shared_ptr<User> _changePasswordUser;
    // Per account (by SID), the clock's reading when its change-password state last started or
    // ended, and the clock; both under _changePasswordMutex.
    std::map<std::string, std::uint64_t> _changeStateEpochs;
    std::uint64_t _changeStateClock = 0;

    std::string _interfaceName;
    // What the tiles the provider makes hold instead of the provider; the destructor detaches it
    // before any member goes.
    const std::shared_ptr<TileLink> _tileLink = std::make_shared<TileLink>(*this);
    // The refresh-events machinery. The queue is guarded by _refreshEventsMutex, which the
    // thread waits on through _refreshEventsCondition; the reason and its payload by
    // _refreshReasonMutex. The thread handle is touched only by LogonUI's thread (the
    // enumeration) and the destructor.
    std::deque<RefreshEvent> _refreshEvents;
    std::mutex _refreshEventsMutex;
    std::condition_variable _refreshEventsCondition;
    std::thread _refreshThread;
    std::atomic<bool> _stopRefreshThread{false};
    std::mutex _refreshReasonMutex;
    RefreshReason _refreshReason = RefreshReason::None;
    std::shared_ptr<void> _refreshData;
    // The selection each tile's auto-submit was asked under, by the tile's id, until the
    // enumeration that answers it takes it; guarded by _autoSubmitStampsMutex, a leaf lock.
    std::map<std::string, TileSelection::Stamp> _autoSubmitStamps;
    std::mutex _autoSubmitStampsMutex;
    // Held while the loading message is shown or hidden on the tiles
    // (toogleSCLoadingMessageOnCredentials), which several threads do.
    std::mutex _loadingMessageMutex;
    // The users of the per-user tiles, in the order they were processed; changed only by the
    // enumeration on LogonUI's thread.
    std::vector<std::shared_ptr<User>> _users;
    void _monitor_refresh_events_thread();
    // Stops the refresh thread and waits for it (destructor).
    void _joinRefreshThread();
    // Written by the serialization intake on LogonUI's thread, under _mutex, before the
    // enumeration and the smart-card loading read them. The kept buffer is COM task memory the
    // provider owns; the destructor wipes and frees it.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION _serialization{};
    // For a kept logon that names no card: the one reader connected when it came, whose card
    // alone may take the client's PIN (a reader connected later holds a card the client never
    // meant). Empty when no reader was connected, and for a logon that names its card.
    std::u16string _serializationPinReader;
    // Held while card tiles are made with the tie above and while it is forgotten, so that no
    // tile takes the PIN after the forgetting passed over the tiles. Taken before _mutex.
    std::mutex _clientPinTieMutex;
    // Watches the reader the client's PIN is tied to while the tie stands. Replaced only by the
    // intake on LogonUI's thread, dropped (and joined) by the destructor before the members its
    // callback touches; never with _mutex held, which the callback takes.
    std::unique_ptr<nc::smartcard::ReaderRemovalWatch> _clientPinReaderWatch;
    bool _rdpSmartCardLogon = false;
    bool _serializationReceived = false;
    std::shared_ptr<User> _remoteUser;
    // The reading of the connected smart cards. Tiles' layout threads ask its status while
    // LogonUI's thread starts it, so it is used under a mutex of its own, which is never held
    // while a tile is called or a thread that may call one is waited for. The destructor joins
    // the reading before anything it touches goes.
    std::mutex _smartCardsTaskMutex;
    nc::AsyncTask _smartCardsTask;
};

}  // namespace kestrov
