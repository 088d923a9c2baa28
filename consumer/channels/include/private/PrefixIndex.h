#pragma once

// Finds, for a topic, the longest of a set of registered prefixes that the topic starts with,
// comparing raw bytes ("AB" is a prefix of "ABC|X|"; "" of every topic). A byte trie, so a
// lookup costs one step per byte of the topic, however many prefixes are registered, and so does
// an add or a remove: an application may hold thousands of subscriptions and callbacks, and
// changing one must not cost what all of them cost.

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

    // Unregisters prefix; false when it was not registered.
    bool remove(std::string_view prefix);

    // The value of the longest registered prefix of topic; NONE when no prefix matches.
    uint32_t longest_prefix_of(std::string_view topic) const;

    // Number of registered prefixes.
    size_t size() const { return m_size; }

private:
    // Every node's children lie in one slice of two shared arrays (their bytes, sorted, and their
    // nodes), so that a lookup walks a few contiguous arrays instead of one small allocation per
    // node. A slice that outgrows its room moves to the end of the arrays with twice the room; the
    // room left behind is reclaimed once it outweighs what is in use, so an add costs amortised
    // one step per byte, never a relayout of the whole index.
    struct Node {
        uint32_t first_edge = 0;
        uint32_t edge_count = 0;
        uint32_t edge_room = 0;
        uint32_t value = NONE;
    };
    // The child of node for byte, or NONE.
    uint32_t child_of(const Node& node, unsigned char byte) const;
    // Where byte's edge is, or would go, among node's edges.
    uint32_t edge_position(const Node& node, unsigned char byte) const;
    uint32_t add_child(uint32_t node, uint32_t position, unsigned char byte);
    void remove_edge(uint32_t node, uint32_t position);
    uint32_t new_node();
    // Lays the slices out again end to end, without the room left behind by moved slices.
    void compact();

    std::vector<Node> m_nodes; // m_nodes[0] is the root, the empty prefix
    std::vector<unsigned char> m_edge_bytes;
    std::vector<uint32_t> m_edge_children;
    // Nodes cut off by a remove, for the next add to take.
    std::vector<uint32_t> m_free_nodes;
    // Edge slots that no node's slice covers.
    size_t m_abandoned_edges = 0;
    size_t m_size = 0;
};

} // namespace Korvane::Datafeed
