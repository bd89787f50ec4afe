// nc::CreationException<T>: an object of type T could not be created.
#pragma once

#include <boost/type_index.hpp>
#include <string>

#include "runtime/error_codes.h"
#include "runtime/exception.h"

namespace nc {

template <typename T>
class CreationException : public Exception {
public:
    explicit CreationException(const std::string& detail)
        : Exception(err::GENERIC_ERROR,
                    "Object of type: " + boost::typeindex::type_id_with_cvr<T>().pretty_name() +
                        " cannot be created",
                    detail, logging::TRACE)
    {
    }
};

}  // namespace nc
