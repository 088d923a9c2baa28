#pragma once

// The frames of a baseline taken from a topic cache of the replay server: each message's encoded
// bytes as the cache keeps them, the topics in turn, one message of each per turn, in the order
// a publisher that streams all of them sends them.

#include "cache.h"
#include "raw_stream.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_support {

inline std::vector<RawFrame> cached_frames(const replay::Cache& cache, const std::vector<std::string>& topics)
{
    std::vector<const replay::CachedMessages*> messages;
    size_t longest = 0;
    for (const std::string& topic : topics) {
        const auto found = cache.find(topic);
        if (found == cache.end() || found->second.empty())
            throw std::runtime_error("the cache holds no message of " + topic);
        messages.push_back(&found->second);
        longest = std::max(longest, found->second.size());
    }
    std::vector<RawFrame> frames;
    for (size_t i = 0; i < longest; ++i)
        for (size_t t = 0; t < topics.size(); ++t)
            if (i < messages[t]->size())
                frames.push_back({topics[t], std::string(reinterpret_cast<const char*>(messages[t]->bytes(i)),
                                                         messages[t]->bytes_size(i))});
    return frames;
}

} // namespace bench_support
