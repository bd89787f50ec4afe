// Operating-system statuses as values: the raw status with the system's text for it, a test for
// success and a one-line rendering for logs and exception messages.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace nc::err {

// The system's text for a status, without its trailing line break; "unknown error" when the
// system has none.
std::string systemMessage(std::int32_t code);

class SystemError {
public:
    explicit SystemError(std::int32_t code);
    virtual ~SystemError() = default;

    // "error:  <code> (0x<hex>) - '<text>'"
    virtual std::string toString() const;
    virtual bool succeeded() const;

    std::int32_t getCode() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

protected:
    SystemError(std::int32_t code, std::string message);

private:
    std::string message_;
    std::int32_t code_;
};

// A smart-card (SCARD_*) status.
class WinScardError : public SystemError {
public:
    using SystemError::SystemError;
};

// An HRESULT: success is any non-negative value.
class HResultError : public SystemError {
public:
    using SystemError::SystemError;
    bool succeeded() const override;
};

// An NTSTATUS, carried as the Win32 error the LSA conversion gives for it.
class NTStatusError : public SystemError {
public:
    explicit NTStatusError(std::int32_t ntStatus);
    std::string toString() const override;
    bool succeeded() const override;
    std::int32_t ntStatus() const noexcept { return ntStatus_; }

private:
    std::int32_t ntStatus_;
};

std::ostream& operator<<(std::ostream& os, const SystemError& error);

}  // namespace nc::err

// A security status of the key storage API.
class SecurityStatusError : public nc::err::SystemError {
public:
    using SystemError::SystemError;
};

namespace biometrics::winbio {

// An HRESULT of the biometric service.
class WinbioError : public nc::err::SystemError {
public:
    using SystemError::SystemError;
};

}  // namespace biometrics::winbio

namespace nc::fido::webauthnlib {

// An HRESULT of the WebAuthn service, with the service's own name for it (UTF-8), which its
// wrapper looks up: the runtime cannot reach the service.
class WebAuthnError : public nc::err::SystemError {
public:
    WebAuthnError(std::int32_t hresult, std::string translatedName);

    // The base form + " - WebAuthN tranlsated error: " + the name.
    std::string toString() const override;
    bool succeeded() const override;

    const std::string& translatedName() const noexcept { return translatedName_; }

private:
    std::string translatedName_;
};

}  // namespace nc::fido::webauthnlib

namespace nc::win {

// Raises WinException when `status` is not 0: the message names the API and the system texts of
// the status and of the thread's last error; the code is 4096 + status (1024 for a status with
// the top bit set) and the exception keeps the raw status.
void throwOnError(const char* apiName, std::uint32_t status);

}  // namespace nc::win
