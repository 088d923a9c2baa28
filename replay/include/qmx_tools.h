// Small helpers of the replay server shared by its threads.
#pragma once

#include <string>

namespace qmx_tools {

// Follows every part of a topic.
inline const std::string TOPIC_DELIMITER = "|";

// protocol_prefix followed by the 36-character lower-case text of a random version-4 UUID, so
// that in-process endpoints made this way never collide.
std::string unique_ipc_address(const std::string& protocol_prefix);

} // namespace qmx_tools
