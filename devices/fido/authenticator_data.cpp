/*
 * Strips the CBOR byte-string wrapper from authenticator data, using libcbor for the parsing.
 */
#include "devices/fido/authenticator_data.h"

#include <cbor.h>

namespace nc::fido::detail {

SecureBuffer unwrapAuthenticatorData(const unsigned char* cbor, std::size_t length)
{
    if (cbor == nullptr || length == 0) return {};
    cbor_load_result loaded{};
    cbor_item_t* item = cbor_load(cbor, length, &loaded);
    if (item == nullptr) return {};
    SecureBuffer bytes;
    if (cbor_isa_bytestring(item) && cbor_bytestring_is_definite(item))
        bytes = SecureBuffer(cbor_bytestring_handle(item), cbor_bytestring_length(item));
    // Reached for unsuitable items too, so whatever cbor_load returned gives up its reference
    // here.
    cbor_decref(&item);
    return bytes;
}

}  // namespace nc::fido::detail
