// The operating system's WebAuthn API as the module uses it: the structures of a get-assertion
// request and its answer, their constants, and the five functions of the run-time library
// "webauthn" (platform/system32/webauthn.cpp), with the function-pointer types a run-time loading
// wrapper holds.
//
// The simulated service behind them (platform/sim/webauthn.h) plays a scripted "dialog" for each
// request: an assertion from one of the machine's software security keys, a chosen result, or a
// dialog held open. Only the stand-in reads these structures, by the members their version has.
#pragma once

#include "platform/windows_types.h"

using PBYTE = BYTE*;

// ---- Versions and constants -------------------------------------------------------------------

// What WebAuthNGetApiVersionNumber answers on systems with each set of features.
constexpr DWORD WEBAUTHN_API_VERSION_1 = 1;
constexpr DWORD WEBAUTHN_API_VERSION_2 = 2;
constexpr DWORD WEBAUTHN_API_VERSION_3 = 3;
constexpr DWORD WEBAUTHN_API_VERSION_4 = 4;

#define WEBAUTHN_HASH_ALGORITHM_SHA_256 u"SHA-256"
#define WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY u"public-key"

constexpr DWORD WEBAUTHN_CLIENT_DATA_CURRENT_VERSION = 1;
constexpr DWORD WEBAUTHN_CREDENTIAL_CURRENT_VERSION = 1;
constexpr DWORD WEBAUTHN_CREDENTIAL_EX_CURRENT_VERSION = 1;
constexpr DWORD WEBAUTHN_ASSERTION_VERSION_1 = 1;

// The get-assertion options grew with the API; each version adds members at the end.
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_1 = 1;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_2 = 2;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_3 = 3;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_4 = 4;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_5 = 5;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_6 = 6;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_7 = 7;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_8 = 8;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_9 = 9;

// Which authenticators the dialog may offer.
constexpr DWORD WEBAUTHN_AUTHENTICATOR_ATTACHMENT_ANY = 0;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_ATTACHMENT_PLATFORM = 1;
constexpr DWORD WEBAUTHN_AUTHENTICATOR_ATTACHMENT_CROSS_PLATFORM = 2;

// Whether the authenticator must verify the user (with a PIN, for a security key).
constexpr DWORD WEBAUTHN_USER_VERIFICATION_REQUIREMENT_ANY = 0;
constexpr DWORD WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED = 1;
constexpr DWORD WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED = 2;
constexpr DWORD WEBAUTHN_USER_VERIFICATION_REQUIREMENT_DISCOURAGED = 3;

// Transports a credential may be reached by (a bit set; 0: any).
constexpr DWORD WEBAUTHN_CTAP_TRANSPORT_USB = 0x00000001;
constexpr DWORD WEBAUTHN_CTAP_TRANSPORT_NFC = 0x00000002;
constexpr DWORD WEBAUTHN_CTAP_TRANSPORT_BLE = 0x00000004;
constexpr DWORD WEBAUTHN_CTAP_TRANSPORT_INTERNAL = 0x00000010;

// Results of the API besides the Win32 ones (HRESULT_FROM_WIN32(ERROR_CANCELLED) for a dialog the
// user closed, HRESULT_FROM_WIN32(ERROR_TIMEOUT) for one whose time ran out).
constexpr HRESULT NTE_NOT_FOUND = static_cast<HRESULT>(0x80090011u);        // no allowed credential
constexpr HRESULT NTE_DEVICE_NOT_FOUND = static_cast<HRESULT>(0x80090035u);  // no authenticator
constexpr HRESULT NTE_USER_CANCELLED = static_cast<HRESULT>(0x80090036u);

// ---- Structures ---------------------------------------------------------------------------------

// The client data whose hash the authenticator signs.
struct WEBAUTHN_CLIENT_DATA {
    DWORD dwVersion;  // WEBAUTHN_CLIENT_DATA_CURRENT_VERSION
    DWORD cbClientDataJSON;
    PBYTE pbClientDataJSON;  // UTF-8 JSON
    LPCWSTR pwszHashAlgId;   // WEBAUTHN_HASH_ALGORITHM_SHA_256
};
using PWEBAUTHN_CLIENT_DATA = WEBAUTHN_CLIENT_DATA*;
using PCWEBAUTHN_CLIENT_DATA = const WEBAUTHN_CLIENT_DATA*;

// A credential by its id, in the plain list and in an assertion.
struct WEBAUTHN_CREDENTIAL {
    DWORD dwVersion;  // WEBAUTHN_CREDENTIAL_CURRENT_VERSION
    DWORD cbId;
    PBYTE pbId;
    LPCWSTR pwszCredentialType;  // WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY
};
using PWEBAUTHN_CREDENTIAL = WEBAUTHN_CREDENTIAL*;
using PCWEBAUTHN_CREDENTIAL = const WEBAUTHN_CREDENTIAL*;

// The plain credential list of the first option versions.
struct WEBAUTHN_CREDENTIALS {
    DWORD cCredentials;
    PWEBAUTHN_CREDENTIAL pCredentials;
};

// A credential with the transports it may be reached by, in an allow list.
struct WEBAUTHN_CREDENTIAL_EX {
    DWORD dwVersion;  // WEBAUTHN_CREDENTIAL_EX_CURRENT_VERSION
    DWORD cbId;
    PBYTE pbId;
    LPCWSTR pwszCredentialType;
    DWORD dwTransports;  // WEBAUTHN_CTAP_TRANSPORT_* bits
};
using PWEBAUTHN_CREDENTIAL_EX = WEBAUTHN_CREDENTIAL_EX*;

// The allow list: pointers to its credentials, in the relying party's order.
struct WEBAUTHN_CREDENTIAL_LIST {
    DWORD cCredentials;
    PWEBAUTHN_CREDENTIAL_EX* ppCredentials;
};
using PWEBAUTHN_CREDENTIAL_LIST = WEBAUTHN_CREDENTIAL_LIST*;

// One extension by its identifier, with its input or output.
struct WEBAUTHN_EXTENSION {
    LPCWSTR pwszExtensionIdentifier;
    DWORD cbExtension;
    PVOID pvExtension;
};
using PWEBAUTHN_EXTENSION = WEBAUTHN_EXTENSION*;

struct WEBAUTHN_EXTENSIONS {
    DWORD cExtensions;
    PWEBAUTHN_EXTENSION pExtensions;
};

// Two salts for the hmac-secret extension; only passed along here.
struct WEBAUTHN_HMAC_SECRET_SALT {
    DWORD cbFirst;
    PBYTE pbFirst;
    DWORD cbSecond;
    PBYTE pbSecond;
};

struct WEBAUTHN_CRED_WITH_HMAC_SECRET_SALT {
    DWORD cbCredID;
    PBYTE pbCredID;
    WEBAUTHN_HMAC_SECRET_SALT* pHmacSecretSalt;
};

struct WEBAUTHN_HMAC_SECRET_SALT_VALUES {
    WEBAUTHN_HMAC_SECRET_SALT* pGlobalHmacSalt;
    DWORD cCredWithHmacSecretSaltList;
    WEBAUTHN_CRED_WITH_HMAC_SECRET_SALT* pCredWithHmacSecretSaltList;
};
using PWEBAUTHN_HMAC_SECRET_SALT_VALUES = WEBAUTHN_HMAC_SECRET_SALT_VALUES*;

// Data of a phone linked for the hybrid transport; only passed along here.
struct CTAPCBOR_HYBRID_STORAGE_LINKED_DATA;
using PCTAPCBOR_HYBRID_STORAGE_LINKED_DATA = CTAPCBOR_HYBRID_STORAGE_LINKED_DATA*;

// What a get-assertion asks of the dialog. The members up to each version's comment are those of
// that version; a caller sets dwVersion to the version whose members it filled.
struct WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS {
    DWORD dwVersion;
    DWORD dwTimeoutMilliseconds;  // how long the dialog may stay open
    WEBAUTHN_CREDENTIALS CredentialList;  // the plain allow list, ignored beside pAllowCredentialList
    WEBAUTHN_EXTENSIONS Extensions;
    DWORD dwAuthenticatorAttachment;      // WEBAUTHN_AUTHENTICATOR_ATTACHMENT_*
    DWORD dwUserVerificationRequirement;  // WEBAUTHN_USER_VERIFICATION_REQUIREMENT_*
    DWORD dwFlags;
    // version 2
    PCWSTR pwszU2fAppId;  // a U2F application id to try besides the relying party
    BOOL* pbU2fAppId;     // receives whether that id served
    // version 3
    GUID* pCancellationId;  // WebAuthNCancelCurrentOperation ends the request by this id
    // version 4
    PWEBAUTHN_CREDENTIAL_LIST pAllowCredentialList;
    // version 5
    DWORD dwCredLargeBlobOperation;
    DWORD cbCredLargeBlob;
    PBYTE pbCredLargeBlob;
    // version 6
    PWEBAUTHN_HMAC_SECRET_SALT_VALUES pHmacSecretSaltValues;
    BOOL bBrowserInPrivateMode;
    // version 7
    PCTAPCBOR_HYBRID_STORAGE_LINKED_DATA pLinkedDevice;
    BOOL bAutoFill;
    DWORD cbJsonExt;
    PBYTE pbJsonExt;
    // version 8
    DWORD cCredentialHints;
    LPCWSTR* ppwszCredentialHints;
    // version 9
    PCWSTR pwszRemoteWebOrigin;
    DWORD cbPublicKeyCredentialRequestOptionsJSON;
    PBYTE pbPublicKeyCredentialRequestOptionsJSON;
    DWORD cbAuthenticatorId;
    PBYTE pbAuthenticatorId;
};
using PWEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS = WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS*;
using PCWEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS = const WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS*;

// The assertion the dialog hands back, given back with WebAuthNFreeAssertion. The stand-in hands
// out version 1.
struct WEBAUTHN_ASSERTION {
    DWORD dwVersion;
    DWORD cbAuthenticatorData;
    PBYTE pbAuthenticatorData;
    DWORD cbSignature;
    PBYTE pbSignature;  // DER
    WEBAUTHN_CREDENTIAL Credential;
    DWORD cbUserId;  // 0 for a credential that is not resident
    PBYTE pbUserId;
};
using PWEBAUTHN_ASSERTION = WEBAUTHN_ASSERTION*;

// ---- Functions ----------------------------------------------------------------------------------

extern "C" {

// Shows the dialog that asks an authenticator for an assertion of `rpId` over the client data, and
// blocks until it ends. On success `*assertion` receives an assertion (possibly none: null); on
// failure it is left null. Results: S_OK, NTE_NOT_FOUND (no authenticator holds an allowed
// credential), NTE_DEVICE_NOT_FOUND, NTE_USER_CANCELLED or HRESULT_FROM_WIN32(ERROR_CANCELLED) (the
// dialog was cancelled), HRESULT_FROM_WIN32(ERROR_TIMEOUT), E_INVALIDARG.
HRESULT WebAuthNAuthenticatorGetAssertion(HWND window, LPCWSTR rpId, PCWEBAUTHN_CLIENT_DATA clientData,
                                          PCWEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS options,
                                          PWEBAUTHN_ASSERTION* assertion);

// Ends the open dialog of the request that was given `cancellationId` (its options' member), whose
// call then returns NTE_USER_CANCELLED. NTE_NOT_FOUND when no open dialog has that id; a request
// without one cannot be cancelled this way.
HRESULT WebAuthNCancelCurrentOperation(const GUID* cancellationId);

// The WebAuthn name of a result ("Success", "NotAllowedError", ...), a text the library keeps.
PCWSTR WebAuthNGetErrorName(HRESULT result);

// Gives back an assertion WebAuthNAuthenticatorGetAssertion handed out. Anything else, null
// included, frees nothing (the stand-in reports it: platform/sim/webauthn.h).
void WebAuthNFreeAssertion(PWEBAUTHN_ASSERTION assertion);

// The version of the API the system offers (WEBAUTHN_API_VERSION_*).
DWORD WebAuthNGetApiVersionNumber();
}

using WebAuthNAuthenticatorGetAssertionFunction = decltype(&WebAuthNAuthenticatorGetAssertion);
using WebAuthNCancelCurrentOperationFunction = decltype(&WebAuthNCancelCurrentOperation);
using WebAuthNGetErrorNameFunction = decltype(&WebAuthNGetErrorName);
using WebAuthNFreeAssertionFunction = decltype(&WebAuthNFreeAssertion);
using WebAuthNGetApiVersionNumberFunction = decltype(&WebAuthNGetApiVersionNumber);
