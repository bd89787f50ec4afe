/*
 * Converts three libfido2 function pointers to plain data pointers, so that callers can handle
 * them without including fido.h themselves.
 */
#include "tests/platform/fido_seam_addresses.h"

#include <fido.h>

namespace qvtest {

const void* manifestAsLinked() { return reinterpret_cast<const void*>(&fido_dev_info_manifest); }
const void* openAsLinked() { return reinterpret_cast<const void*>(&fido_dev_open); }
const void* getAssertAsLinked() { return reinterpret_cast<const void*>(&fido_dev_get_assert); }

}  // namespace qvtest
