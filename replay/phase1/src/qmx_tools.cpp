/*
 * Builds strings: IPC addresses made unique by a random UUID after a prefix, and topics that join
 * a product code and three texts.
 */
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

std::string build_topic(int product_code, const std::string& security_type,
                        const std::string& vendor_symbol, const std::string& iso_code)
{
    std::string topic = std::to_string(product_code);
    // Four delimiters, one after each field, so the appends below never reallocate.
    topic.reserve(topic.size() + security_type.size() + iso_code.size() + vendor_symbol.size() +
                  4 * TOPIC_DELIMITER.size());
    topic += TOPIC_DELIMITER;
    topic += security_type;
    topic += TOPIC_DELIMITER;
    // The ISO code comes before the vendor symbol, unlike the parameter order: (7, "EQ", "ABC",
    // "USD") gives 7, EQ, USD, ABC, each followed by the delimiter.
    topic += iso_code;
    topic += TOPIC_DELIMITER;
    topic += vendor_symbol;
    topic += TOPIC_DELIMITER;
    return topic;
}

} // namespace qmx_tools
