#pragma once

// Finds, for a topic, the longest of a set of registered prefixes that the topic starts with,
// comparing raw bytes ("AB" is a prefix of "ABC|X|"; "" of every topic). A byte trie, so a
// lookup costs one step per byte of the topic, however many prefixes are registered.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Korvane::Datafeed {

class PrefixIndex {
public:
    static constexpr uint32_t NONE = UINT32_MAX;

    // Matches nothing.
    PrefixIndex();

    // Registers prefix with a value (not NONE); adding a prefix again replaces its value.
    void add(std::string_view prefix, uint32_t value);

    // The value of the longest registered prefix of topic; NONE when no prefix matches.
    uint32_t longest_prefix_of(std::string_view topic) const;

    // Number of registered prefixes.
    size_t size() const { return m_size; }

private:
    struct Edge {
        unsigned char byte;
        uint32_t child;
    };
    struct Node {
        // Sorted by byte.
        std::vector<Edge> edges;
        uint32_t value = NONE;
    };

    // What lookups read: every node's children in one array, their bytes in another, so that a
    // lookup walks a few contiguous arrays instead of one small allocation per node. Rebuilt by
    // each add; prefixes are registered rarely and looked up for every record.
    struct FlatNode {
        uint32_t first_edge;
        uint32_t edge_count;
        uint32_t value;
    };
    void flatten();
    // The child of node for byte, or NONE.
    uint32_t child_of(const FlatNode& node, unsigned char byte) const;

    std::vector<Node> m_nodes; // m_nodes[0] is the root, the empty prefix
    std::vector<FlatNode> m_flat;
    std::vector<unsigned char> m_edge_bytes;
    std::vector<uint32_t> m_edge_children;
    size_t m_size = 0;
};

} // namespace Korvane::Datafeed
