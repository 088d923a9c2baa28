// The per-topic cache that Phase 1 fills and Phase 2 streams from.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace MD {
class MD_Message;
} // namespace MD

namespace replay {

// Upper-case topic text to the messages of that topic, in the order of their lines in the
// data files (files in command-line order). Only the File Market Data thread writes it, during
// Phase 1; afterwards it is only read.
using Cache = std::unordered_map<std::string, std::vector<std::unique_ptr<MD::MD_Message>>>;

} // namespace replay
