// The exceptions of the NFC transport, which reaches keys through the smart-card service. They are
// not FidoExceptions: they carry no libfido2 code.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::fido {

// The smart-card service is not running (SCARD_E_NO_SERVICE); the code is that status.
class FidoCtap2NoServiceException : public nc::Exception {
public:
    FidoCtap2NoServiceException(const std::string& step, std::int32_t status);
};

// No card in the reader, or the card went away (SCARD_W_REMOVED_CARD); the code is that status.
// Not written to the log: while a key is awaited it is the normal answer.
class FidoCtap2NotConnectedDeviceException : public nc::Exception {
public:
    FidoCtap2NotConnectedDeviceException(const std::string& step, std::int32_t status);
};

namespace custom_ctap {

// A smart-card failure without a class of its own, or an answer the transport cannot use (1137).
class CustomCtap2Exception : public nc::Exception {
public:
    explicit CustomCtap2Exception(const std::string& text);
    // "<step><the status's text form>", for a failed WinSCard call; `step` ends in ": ".
    CustomCtap2Exception(const std::string& step, std::int32_t status);
};

// A card the transport cannot talk to (1137).
class CustomCtap2InvalidDeviceException : public nc::Exception {
public:
    explicit CustomCtap2InvalidDeviceException(const std::string& text);
};

// Raises the class that a failed WinSCard status calls for: NotConnected for a removed card,
// NoService for a stopped service, CustomCtap2Exception for the rest.
[[noreturn]] void throwScardFailure(const std::string& step, std::int32_t status);

}  // namespace custom_ctap

}  // namespace nc::fido
