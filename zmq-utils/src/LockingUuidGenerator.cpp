#include "LockingUuidGenerator.h"

#include <boost/uuid/random_generator.hpp>

namespace qmx {

boost::uuids::uuid LockingUuidGenerator::get_uuid()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reads getrandom (repeating on EINTR and short reads) and sets the version 4 and the
    // RFC 4122 variant bits.
    boost::uuids::random_generator_pure generator;
    return generator();
}

std::string LockingUuidGenerator::get_uuid_string()
{
    static constexpr char digits[] = "0123456789abcdef";
    const boost::uuids::uuid id = get_uuid();
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[id.data[i] >> 4];
        text += digits[id.data[i] & 0x0F];
    }
    return text;
}

} // namespace qmx
