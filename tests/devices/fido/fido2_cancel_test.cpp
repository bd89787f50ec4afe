// Cancelling a key's running assertion from another thread, as a validator does when its attempt
// ends while a worker waits for the touch.
#include <gtest/gtest.h>

#include <fido.h>

#include <future>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/fido2_client.h"
#include "devices/fido/fido_exception.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/support/raised.h"

namespace {

using namespace nc::fido;
using qvtest::FidoMachineTest;

class Fido2Cancel : public FidoMachineTest {};

TEST_F(Fido2Cancel, EndsTheWaitingAssertionOnTheKey)
{
    {
        qvsim::SecurityKey key = usbKey("Key A");
        // Makes the key hold the assertion open until it is touched or cancelled; a key that
        // answered at once would leave nothing to cancel.
        key.presence = qvsim::SecurityKeyPresence::Wait;
        qvsim::addSecurityKey(key);
        qvsim::SecurityKeyCredential credential;
        credential.rpId = "127.0.0.1";
        credential.id = {1, 2, 3, 4};
        qvsim::addSecurityKeyCredential("Key A", credential);

        const Fido2DeviceClient client =
            Fido2ClientFactory::create({"qvsim-hid:Key A", 0, 0, "", "", "usb"});
        client.device->connect();
        // "AQIDBA==" is the id 1, 2, 3, 4 stored above. The key must recognise it, or it would
        // refuse instead of waiting for a touch.
        const webauthn::AssertBeginResponse request(qvtest::secure("AAAA"), "127.0.0.1", 1,
                                                    {qvtest::secure("AQIDBA==")},
                                                    qvtest::secure("s"), 30000);
        // get_assertion blocks until the key answers, so it runs on a second thread. Its exception
        // is caught there and handed back as a value through the future.
        auto assertion = std::async(std::launch::async, [&] {
            return qvtest::caught<FidoException>([&] {
                Fido2DeviceClient::get_assertion(client, request, nc::SecureBuffer());
            });
        });
        // The cancel must not go out before the key is waiting, or there would be no running
        // request for it to end.
        ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));
        Fido2DeviceClient::cancel_assertion(client);

        // Waits for the worker to finish, so the key's records are read only after the assertion
        // has ended.
        const qvtest::Caught cancelled = assertion.get();
        EXPECT_EQ(cancelled.type, typeid(FidoKeepaliveCancelEx));
        EXPECT_EQ(cancelled.code, 1436);
        EXPECT_EQ(qvsim::securityKeyCancels("Key A"), 1u);
        // Seen from the key: the wait ended by the cancel, not by a touch or by running out of
        // time.
        EXPECT_EQ(qvsim::securityKeyRequests("Key A").back().presence,
                  qvsim::SecurityKeyPresenceEnd::Cancelled);
    }
}

}  // namespace
