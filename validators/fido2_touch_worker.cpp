#include "validators/fido2_touch_worker.h"

#include <exception>
#include <memory>
#include <string>

#include "devices/fido/fido2_client.h"
#include "devices/fido/fido_exception.h"
#include "devices/fido/nfc_exceptions.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/steady_wait.h"
#include "validators/fido2_attempt.h"

namespace nc {
namespace {

constexpr int kTouchPollMilliseconds = 1000;
constexpr int kBeginTouch = 0;
constexpr int kPollTouch = 1;
constexpr int kEndTouch = 2;

// One key of an attempt: its client, whether it is open and whether a touch request is open on it.
class TouchDeviceThread {
public:
    TouchDeviceThread(Fido2Attempt& attempt, const fido::DeviceInfo& device)
        : attempt_(attempt),
          device_(device),
          client_(std::make_unique<fido::Fido2DeviceClient>(
              fido::Fido2ClientFactory::create(device)))
    {
    }
    TouchDeviceThread(const TouchDeviceThread&) = delete;
    TouchDeviceThread& operator=(const TouchDeviceThread&) = delete;

    void run()
    {
        while (!attempt_.stopped()) {
            if (!pass()) break;
        }
        endTouchRequest();
        release();
    }

private:
    // One pass; false when the worker is done.
    bool pass()
    {
        try {
            if (!client_)
                client_ = std::make_unique<fido::Fido2DeviceClient>(
                    fido::Fido2ClientFactory::create(device_));
            if (!connected_) {
                client_->device->connect();
                connected_ = true;
                attempt_.keyOpened(*client_);
                // Listed from now on: a retire from here on cancels the operation below.
                if (attempt_.stopped()) return false;
            }
            if (pinPath())
                pollTouch();
            else
                assertDirectly();
            return true;
        } catch (const fido::FidoCtap2NotConnectedDeviceException&) {
            // The reader waited for a card in its open and found none.
            logging::debug("Device not connected. Trying again...");
            attempt_.keyClosed(*client_);
            connected_ = false;
            touchBegun_ = false;
            return true;
        } catch (const fido::FidoCtap2NoServiceException&) {
            logging::debug("Stoping device thread");
            return false;
        } catch (const fido::FidoUNoCredentialsgEx&) {
            logging::error("The selected security key does not have any registered valid credentials");
            return keyFailed(FIDO2Validator::NoCredential);
        } catch (const fido::FidoPinInvalidEx& e) {
            logging::error("PIN Blocked", e.what());
            return keyFailed(FIDO2Validator::PinBlocked);
        } catch (const fido::FidoActTimeoutEx&) {
            logging::error("User action timeout. Device was not recognized");
            return keyFailed(FIDO2Validator::NoUserAction);
        } catch (const fido::FidoIncompleteAssertionEx& e) {
            // The key answered the touch with what can never verify: asking it again would only
            // ask the user for another touch that ends the same way.
            logging::error(e.what());
            return keyFailed(FIDO2Validator::IncompleteAssertion);
        } catch (const Exception& e) {
            return failedPass("Exception when recognising device: " + std::string(e.what()) +
                              ". Trying again...");
        } catch (...) {
            return failedPass("Unhandled error when recognising device: '" + device_.path + "'");
        }
    }

    // The PIN is asked for after the touch: required user verification, or preferred on a USB key
    // that has a PIN.
    bool pinPath() const
    {
        const std::int32_t userVerification = attempt_.userVerification();
        if (userVerification == 2) return true;
        return userVerification == 1 && client_->transport == fido::Fido2DeviceClient::USB &&
               client_->device->has_pin();
    }

    void pollTouch()
    {
        const bool touched = client_->device->get_touch_status(touchBegun_ ? kPollTouch : kBeginTouch,
                                                               kTouchPollMilliseconds);
        touchBegun_ = !touched;  // a touch completes the request
        if (!touched) return;
        // The key is handed over as it is: retiring the attempt must not cancel it.
        attempt_.keyClosed(*client_);
        attempt_.selectWithPin(*client_);
    }

    // Waits for the touch inside the key's operation.
    void assertDirectly()
    {
        const fido::Assertion assertion =
            attempt_.keys().getAssertion(*client_, attempt_.options(), SecureBuffer());
        attempt_.keyClosed(*client_);
        attempt_.select(*client_, assertion);
    }

    // The key cannot serve the attempt: the attempt ends, unless another key ended it first. Its
    // request ended with the failure.
    bool keyFailed(FIDO2Validator::DeviceFailure failure)
    {
        touchBegun_ = false;
        attempt_.fail(failure);
        return false;
    }

    // A failed pass: the key is let go and opened afresh after a pause, so that a key pulled out
    // and plugged in again is found again. A failure because the attempt stopped (its key's
    // operation cancelled) ends the worker quietly.
    bool failedPass(const std::string& line)
    {
        if (attempt_.stopped()) {
            logging::debug("Device thread stopped: ", device_.path);
            return false;
        }
        logging::error(line);
        release();
        const int seconds = FIDO2Validator::kWaitSeconds;
        return !attempt_.waitUntilStopped(steadyDeadline(SteadyClock::now(), seconds));
    }

    // Ends a touch request that is still open on the key.
    void endTouchRequest() noexcept
    {
        if (!touchBegun_ || !connected_ || !client_) return;
        touchBegun_ = false;
        try {
            client_->device->get_touch_status(kEndTouch, kTouchPollMilliseconds);
        } catch (const std::exception& e) {
            logging::debug("Unable to end the touch request of '", device_.path, "': ", e.what());
        }
    }

    void release() noexcept
    {
        if (client_ && connected_) attempt_.keyClosed(*client_);
        connected_ = false;
        touchBegun_ = false;
        client_.reset();
    }

    Fido2Attempt& attempt_;
    const fido::DeviceInfo& device_;
    // On the heap: GCC's optimizer takes an optional client's shared pointers for uninitialized.
    std::unique_ptr<fido::Fido2DeviceClient> client_;
    bool connected_ = false;
    bool touchBegun_ = false;
};

}  // namespace

void runTouchDeviceThread(Fido2Attempt& attempt, const fido::DeviceInfo& device) noexcept
{
    QV_TRACE(logging::DEBUG, "transport=", device.transport, ", path='", device.path, "'");
    try {
        TouchDeviceThread(attempt, device).run();
    } catch (const Exception& e) {
        logging::error("Exception on device thread: '", e.what(), "' (", e.getCode(), ")");
    } catch (const std::exception& e) {
        logging::error("Unhandled exception on device thread: '", e.what(), "'");
    } catch (...) {
        logging::error("Unhandled exception on device thread.");
    }
}

}  // namespace nc
