#include "qmx_tools.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace qmx_tools {

std::string unique_ipc_address(const std::string& protocol_prefix)
{
    // A generator per call keeps this safe from any thread; it draws from getrandom.
    boost::uuids::random_generator generator;
    return protocol_prefix + boost::uuids::to_string(generator());
}

} // namespace qmx_tools
