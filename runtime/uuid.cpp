#include "runtime/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace nc {

std::string generateUuid()
{
    // A generator per call: it draws the identifier from the operating system's entropy and
    // holds no state that threads would share.
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace nc
