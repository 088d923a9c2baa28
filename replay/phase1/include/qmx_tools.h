// Small helpers of the replay server shared by its threads.
#pragma once

#include <string>

namespace qmx_tools {

// Follows every part of a topic.
inline const std::string TOPIC_DELIMITER = "|";

// protocol_prefix followed by the 36-character lower-case text of a random version-4 UUID, so
// that in-process endpoints made this way never collide.
std::string unique_ipc_address(const std::string& protocol_prefix);

// A recorded topic: the product code in decimal, the security type, the ISO code and the
// vendor symbol, each followed by TOPIC_DELIMITER (the parameters come in another order than
// the parts of the text).
std::string build_topic(int product_code, const std::string& security_type,
                        const std::string& vendor_symbol, const std::string& iso_code);

} // namespace qmx_tools
