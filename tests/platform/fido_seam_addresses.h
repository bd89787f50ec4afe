// Addresses of libfido2's functions as code in a static library that links libfido2, like the
// product's device layer, takes them: what the program's load order bound the names to.
#pragma once

namespace qvtest {

const void* manifestAsLinked();
const void* openAsLinked();
const void* getAssertAsLinked();

}  // namespace qvtest
