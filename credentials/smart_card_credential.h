// kestrov::SmartCardCredential: the tile of one certificate on one smart card for one user. Its
// first factor is the card's PIN (field 11), its second factor the multi-factor tile's, and a
// finished attempt hands Windows a certificate logon naming the card. In a Remote Desktop session
// whose client redirected its card, the tile reuses what the client sent: its whole logon when it
// names this very card, or else the client's PIN when the client's card sits in this tile's
// reader (for a logon that names no card: when this tile's reader is the one the PIN was tied to
// when the logon came); the PIN field is then not asked for, and a password-only status submits
// by itself once. Any other card asks for its own PIN.
//
// The client's PIN and the kept copy of the client's logon are wiped before they are released,
// and dropped after any attempt Windows refused or the tile abandoned.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "devices/smartcard/smart_card_info.h"
#include "mfa/mfa_credential.h"
#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"

namespace kestrov {

class SmartCardCredential : public MFACredential {
public:
    // `serialization` is the logon the Remote Desktop client sent (all zero: none); the tile
    // keeps its own copy of what it reuses. `clientPinReader` is the reader the provider tied
    // the PIN of a logon that names no card to (empty: none, the PIN serves no card).
    // `sidMode` is what GetUserSid answers for `user`.
    SmartCardCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        CredentialOwner* owner, std::shared_ptr<User> user,
                        const nc::smartcard::SmartCardInfo& card,
                        const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                        const std::u16string& clientPinReader, SidMode sidMode);
    ~SmartCardCredential() override;

    // 126 for a virtual card, else 125.
    UINT _getTileImageId() override;
    bool _hasUserPassword() override;
    // "Smart card Logon".
    int _getTitleMessageId() override;
    // Smartcard.
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    // A new certificate logon with the PIN (random digits for a refused second factor), or, in a
    // remote session, a copy of the client's logon when the tile kept it.
    HRESULT _serializeCredentials(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                  bool fail) override;
    HRESULT _abortLogin(int errorCode, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                        LPWSTR* ppszOptionalStatusText,
                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                       LPWSTR* ppszOptionalStatusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // A logon Windows refused drops the client's credentials it used, so they are never sent
    // again, whatever the tile did since.
    void _dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus) override;
    // Nothing read from storage: the card's PIN is typed.
    bool _keptReadStillRight() override { return true; }
    void _wipeKeptRead() override {}
    // A screen laid out without the PIN field while the client's credentials stood for it
    // offers the field.
    void _offerDroppedFirstFactor() override;
    // The change screen asks for the old password in field 12: where it was laid out without
    // it, field 12 comes back.
    void _offerDroppedOldPassword() override;
    // The card's account's state: its change screen; another account's: message 91, as a screen
    // of that state (its end lays the tile out anew).
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;
    // The client's whole logon or PIN, where the logon just packed used them.
    std::uint32_t _secretsOfLogon() override;
    // Records the card as the user's last used one, then the multi-factor bookkeeping.
    void _onAuthenticationSucceed(const HandOut& accepted) override;
    // The error screen while the user's second-factor seed still waits to be cached (a card
    // logon cannot cache it); else the multi-factor layout.
    void _configureUI(const LayoutInputs& inputs) override;
    HRESULT _configureFirstFactor() override;
    // 11.
    DWORD _getFirstFactorFieldId() override;
    bool _isFirstFactorCompleted() override;
    // The user line and, in a remote session with the client's credentials and a password-only
    // status, the one auto-submit.
    void _onUIConfigured() override;
    void _onMFALoadedInBackground() override;

    // Whether `card` is this tile's card: reader, card, provider and container equal.
    bool _isForSmartCard(const nc::smartcard::SmartCardInfo& card) const;
    // The client's PIN when there is one, else what field 11 holds.
    nc::SecureWString _getPin();

    const nc::smartcard::SmartCardInfo& card() const noexcept { return card_; }
    // Whether the tile keeps a copy of the client's whole logon to hand back.
    bool holdsClientSerialization() const;
    // The reader the provider tied the PIN of a logon that names no card to went away: a PIN the
    // tile took through that tie is dropped, and the PIN field is asked for from the next layout
    // on. What a logon that names its card gave the tile stays. Any thread.
    void forgetClientPinTiedTo(const std::u16string& reader);

private:
    // What the constructor keeps of the client's logon: the whole of it for this tile's own card
    // in a remote session, the client's PIN when the client's card is in this tile's reader (or
    // the logon names no card and its PIN was tied to this tile's reader), nothing for a card in
    // another reader.
    void _takeClientCredentials(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization,
                                const std::u16string& clientPinReader);
    // Wipes and frees the client's PIN and logon.
    void _dropClientCredentials();
    // What an attempt that ends without a logon leaves behind: a password on the user, and the
    // client's credentials.
    void _forgetAttemptCredentials();
    // The client's PIN or whole logon is kept.
    bool _holdsClientCredentials() const;

    nc::smartcard::SmartCardInfo card_;
    // Guards the client's PIN, the kept logon and the auto-submit flag: LogonUI's thread clears
    // them while a layout on the load's thread reads them.
    mutable std::mutex remoteMutex_;
    nc::SecureWString remotePin_;
    // The client's PIN came through the provider's tie to this tile's reader.
    bool remotePinTied_ = false;
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION keptSerialization_{};
    // Set once the tile asked to be submitted with the client's credentials.
    bool autoSubmitPushed_ = false;
};

}  // namespace kestrov
