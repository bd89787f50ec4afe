// The answers of the simulated WebAuthn service, shared by libqvplatform.so and the "webauthn"
// system library (platform/system32/webauthn.cpp), whose references to them resolve at load time
// against the loaded libqvplatform.so.
#pragma once

#include "platform/webauthn.h"

namespace qvsim::detail {

// Each has the type of the API function of the same name.
decltype(::WebAuthNAuthenticatorGetAssertion) webAuthNAuthenticatorGetAssertion;
decltype(::WebAuthNCancelCurrentOperation) webAuthNCancelCurrentOperation;
decltype(::WebAuthNGetErrorName) webAuthNGetErrorName;
decltype(::WebAuthNFreeAssertion) webAuthNFreeAssertion;
decltype(::WebAuthNGetApiVersionNumber) webAuthNGetApiVersionNumber;

}  // namespace qvsim::detail
