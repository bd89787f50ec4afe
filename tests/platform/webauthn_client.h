// The "webauthn" library as the module loads it (by its bare name, at run time), and a
// get-assertion request built the way a caller of the API builds one.
#pragma once

#include <dlfcn.h>

#include <string>
#include <vector>

#include "platform/webauthn.h"

namespace qvtest {

// The five functions, looked up in the library by its bare name.
struct WebAuthnLibrary {
    WebAuthnLibrary() : handle(dlopen("libwebauthn.so", RTLD_NOW))
    {
        if (handle == nullptr) return;
        getAssertion = get<WebAuthNAuthenticatorGetAssertionFunction>("WebAuthNAuthenticatorGetAssertion");
        cancel = get<WebAuthNCancelCurrentOperationFunction>("WebAuthNCancelCurrentOperation");
        errorName = get<WebAuthNGetErrorNameFunction>("WebAuthNGetErrorName");
        freeAssertion = get<WebAuthNFreeAssertionFunction>("WebAuthNFreeAssertion");
        apiVersion = get<WebAuthNGetApiVersionNumberFunction>("WebAuthNGetApiVersionNumber");
    }
    ~WebAuthnLibrary()
    {
        if (handle != nullptr) dlclose(handle);
    }
    WebAuthnLibrary(const WebAuthnLibrary&) = delete;
    WebAuthnLibrary& operator=(const WebAuthnLibrary&) = delete;

    template <typename F>
    F get(const char* name) const
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }

    void* handle;
    WebAuthNAuthenticatorGetAssertionFunction getAssertion = nullptr;
    WebAuthNCancelCurrentOperationFunction cancel = nullptr;
    WebAuthNGetErrorNameFunction errorName = nullptr;
    WebAuthNFreeAssertionFunction freeAssertion = nullptr;
    WebAuthNGetApiVersionNumberFunction apiVersion = nullptr;
};

// A request of version 9 options with an allow list; the test changes what it needs before
// sending it.
struct AssertionRequest {
    HWND window = reinterpret_cast<HWND>(0x5A10);
    std::u16string rpId = u"idp.example";
    std::string clientData = R"({"challenge":"q83v","origin":"https://idp.example","type":"webauthn.get"})";
    std::u16string hashAlgorithm = WEBAUTHN_HASH_ALGORITHM_SHA_256;
    std::vector<std::vector<BYTE>> allowIds = {{0x01, 0x02, 0x03}};
    bool withAllowList = true;  // false: the options carry no allow list
    WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS options{};

    AssertionRequest()
    {
        options.dwVersion = WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_9;
        options.dwTimeoutMilliseconds = 60'000;
        options.dwUserVerificationRequirement = WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED;
    }

    // Sends the request; `assertion` receives what the call handed out.
    HRESULT send(const WebAuthnLibrary& library, PWEBAUTHN_ASSERTION& assertion)
    {
        std::vector<WEBAUTHN_CREDENTIAL_EX> credentials;
        for (std::vector<BYTE>& id : allowIds)
            credentials.push_back({WEBAUTHN_CREDENTIAL_EX_CURRENT_VERSION, static_cast<DWORD>(id.size()), id.data(),
                                   WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY, 0});
        std::vector<PWEBAUTHN_CREDENTIAL_EX> pointers;
        for (WEBAUTHN_CREDENTIAL_EX& credential : credentials) pointers.push_back(&credential);
        WEBAUTHN_CREDENTIAL_LIST list{static_cast<DWORD>(pointers.size()), pointers.data()};
        WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS sent = options;
        if (withAllowList) sent.pAllowCredentialList = &list;
        WEBAUTHN_CLIENT_DATA data{WEBAUTHN_CLIENT_DATA_CURRENT_VERSION, static_cast<DWORD>(clientData.size()),
                                  reinterpret_cast<PBYTE>(clientData.data()), hashAlgorithm.c_str()};
        assertion = reinterpret_cast<PWEBAUTHN_ASSERTION>(0x1);  // the call must clear it
        return library.getAssertion(window, rpId.c_str(), &data, &sent, &assertion);
    }
};

}  // namespace qvtest
