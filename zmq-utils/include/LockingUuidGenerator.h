// Random (version 4) UUIDs from the kernel's random source, one caller at a time.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <mutex>
#include <string>

namespace qmx {

class LockingUuidGenerator {
public:
    // Throws boost::uuids::entropy_error when the kernel refuses random bytes.
    boost::uuids::uuid get_uuid();
    // The 36-character lower-case 8-4-4-4-12 text of a new UUID.
    std::string get_uuid_string();

private:
    // The random source keeps no state, so a static generator needs no start-up step.
    std::mutex m_mutex;
};

} // namespace qmx
