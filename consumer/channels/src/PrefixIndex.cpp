/*
 * A byte trie that maps prefixes to uint32 values and answers longest-prefix lookups for topics.
 * Nodes live in a vector addressed by index, with the root at 0. Each node's children occupy a
 * contiguous run in two parallel edge arrays, with bytes in ascending order and child indices
 * alongside. A full run is copied to twice the room at the end of the arrays, and the old run is
 * left abandoned. Removal prunes empty nodes onto a free list, and compact reclaims abandoned edge
 * space once it passes both a fixed floor and half of the arrays. NONE marks a missing value or
 * child.
 */
#include "private/PrefixIndex.h"

#include <algorithm>

namespace Korvane::Datafeed {

namespace {

// Below this many children a straight scan beats a binary search.
constexpr size_t LINEAR_SCAN_LIMIT = 8;
// Abandoned edge slots tolerated before a compaction, whatever the index holds.
constexpr size_t MIN_ABANDONED_BEFORE_COMPACT = 1024;

} // namespace

// The root, index 0, exists from the start and is never freed.
PrefixIndex::PrefixIndex() : m_nodes(1) {}

// Edge bytes are sorted, so the short scan stops at the first larger byte. Example: for edges a,
// c, f, looking up b stops at c after two comparisons. Longer runs use a binary search.
uint32_t PrefixIndex::child_of(const Node& node, unsigned char byte) const
{
    const unsigned char* const bytes = m_edge_bytes.data() + node.first_edge;
    if (node.edge_count <= LINEAR_SCAN_LIMIT) {
        for (uint32_t i = 0; i < node.edge_count; ++i) {
            if (bytes[i] == byte)
                return m_edge_children[node.first_edge + i];
            if (bytes[i] > byte)
                break;
        }
        return NONE;
    }
    const unsigned char* const end = bytes + node.edge_count;
    const unsigned char* const it = std::lower_bound(bytes, end, byte);
    return it != end && *it == byte ? m_edge_children[node.first_edge + static_cast<uint32_t>(it - bytes)] : NONE;
}

// Returns where the byte is, or where it would be inserted to keep the order; this can equal
// edge_count.
uint32_t PrefixIndex::edge_position(const Node& node, unsigned char byte) const
{
    const unsigned char* const bytes = m_edge_bytes.data() + node.first_edge;
    return static_cast<uint32_t>(std::lower_bound(bytes, bytes + node.edge_count, byte) - bytes);
}

// A reused node is reset to a blank Node. Appending instead can reallocate m_nodes and invalidate
// references into it.
uint32_t PrefixIndex::new_node()
{
    if (!m_free_nodes.empty()) {
        const uint32_t node = m_free_nodes.back();
        m_free_nodes.pop_back();
        m_nodes[node] = Node{};
        return node;
    }
    m_nodes.emplace_back();
    return static_cast<uint32_t>(m_nodes.size() - 1);
}

// A full run moves to fresh room at the end of the arrays, with room growing 1, 2, 4, 8, and the
// old room counts as abandoned. Example: a node with room 2 holding a, c that gets b at position 1
// moves to room 4, c shifts right, and the run becomes a, b, c.
uint32_t PrefixIndex::add_child(uint32_t parent, uint32_t position, unsigned char byte)
{
    const uint32_t child = new_node();
    // m_nodes may have grown: no reference into it is held across new_node.
    Node& node = m_nodes[parent];
    if (node.edge_count == node.edge_room) {
        const uint32_t room = node.edge_room == 0 ? 1 : 2 * node.edge_room;
        const uint32_t moved_to = static_cast<uint32_t>(m_edge_bytes.size());
        m_edge_bytes.resize(moved_to + room);
        m_edge_children.resize(moved_to + room);
        std::copy_n(m_edge_bytes.begin() + node.first_edge, node.edge_count, m_edge_bytes.begin() + moved_to);
        std::copy_n(m_edge_children.begin() + node.first_edge, node.edge_count, m_edge_children.begin() + moved_to);
        m_abandoned_edges += node.edge_room;
        node.first_edge = moved_to;
        node.edge_room = room;
    }
    const auto bytes = m_edge_bytes.begin() + node.first_edge;
    const auto children = m_edge_children.begin() + node.first_edge;
    // Shifts the tail one place right; the room check above guarantees the slot at edge_count
    // exists.
    std::copy_backward(bytes + position, bytes + node.edge_count, bytes + node.edge_count + 1);
    std::copy_backward(children + position, children + node.edge_count, children + node.edge_count + 1);
    bytes[position] = byte;
    children[position] = child;
    ++node.edge_count;
    return child;
}

// Room is unchanged, so the vacated slot stays in the node's run for later inserts.
void PrefixIndex::remove_edge(uint32_t parent, uint32_t position)
{
    Node& node = m_nodes[parent];
    const auto bytes = m_edge_bytes.begin() + node.first_edge;
    const auto children = m_edge_children.begin() + node.first_edge;
    std::copy(bytes + position + 1, bytes + node.edge_count, bytes + position);
    std::copy(children + position + 1, children + node.edge_count, children + position);
    --node.edge_count;
}

// Creates missing edges along the way. An empty prefix stores its value on the root, so it matches
// every topic. Adding an existing prefix again overwrites its value without changing m_size.
void PrefixIndex::add(std::string_view prefix, uint32_t value)
{
    uint32_t node = 0;
    for (const char c : prefix) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const uint32_t position = edge_position(m_nodes[node], byte);
        const Node& current = m_nodes[node];
        // current is taken after edge_position and is not used after add_child, which may
        // reallocate m_nodes.
        if (position < current.edge_count && m_edge_bytes[current.first_edge + position] == byte)
            node = m_edge_children[current.first_edge + position];
        else
            node = add_child(node, position, byte);
    }
    if (m_nodes[node].value == NONE)
        ++m_size;
    m_nodes[node].value = value;
    // Example: with 3000 edge slots of which 1600 are abandoned, 1600 exceeds both 1024 and 1500,
    // so compaction runs.
    if (m_abandoned_edges > MIN_ABANDONED_BEFORE_COMPACT && m_abandoned_edges > m_edge_bytes.size() / 2)
        compact();
}

// Returns false when the path is missing or its end node holds no value, leaving the index
// untouched.
bool PrefixIndex::remove(std::string_view prefix)
{
    // The path from the root, so that the nodes left with neither value nor children can be cut
    // off on the way back: a removed prefix leaves nothing behind for lookups to walk.
    thread_local std::vector<uint32_t> path;
    path.clear();
    uint32_t node = 0;
    for (const char c : prefix) {
        path.push_back(node);
        node = child_of(m_nodes[node], static_cast<unsigned char>(c));
        if (node == NONE)
            return false;
    }
    if (m_nodes[node].value == NONE)
        return false;
    m_nodes[node].value = NONE;
    --m_size;
    // Walks back up, freeing nodes left with neither value nor children. It stops at the first
    // node still in use, and never reaches the root, since depth 0 ends the loop.
    for (size_t depth = prefix.size(); depth > 0; --depth) {
        Node& child = m_nodes[node];
        if (child.value != NONE || child.edge_count != 0)
            break;
        // The freed node's edge room is unreachable from now on, so it counts as abandoned.
        m_abandoned_edges += child.edge_room;
        child = Node{};
        m_free_nodes.push_back(node);
        const uint32_t parent = path[depth - 1];
        remove_edge(parent, edge_position(m_nodes[parent], static_cast<unsigned char>(prefix[depth - 1])));
        node = parent;
    }
    if (m_size == 0) {
        // Nothing is left: start again from a bare root rather than carry the free lists.
        *this = PrefixIndex();
    } else if (m_abandoned_edges > MIN_ABANDONED_BEFORE_COMPACT && m_abandoned_edges > m_edge_bytes.size() / 2) {
        compact();
    }
    return true;
}

// Copies each node's full room, not just its used edges, so every node keeps space for later
// inserts; the reserve is exact because used excludes only abandoned slots.
void PrefixIndex::compact()
{
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> children;
    const size_t used = m_edge_bytes.size() - m_abandoned_edges;
    bytes.reserve(used);
    children.reserve(used);
    for (Node& node : m_nodes) {
        const uint32_t first = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), m_edge_bytes.begin() + node.first_edge,
                     m_edge_bytes.begin() + node.first_edge + node.edge_room);
        children.insert(children.end(), m_edge_children.begin() + node.first_edge,
                        m_edge_children.begin() + node.first_edge + node.edge_room);
        node.first_edge = first;
    }
    m_edge_bytes = std::move(bytes);
    m_edge_children = std::move(children);
    m_abandoned_edges = 0;
}

// Returns the value of the deepest node on the topic's path that holds one, falling back to the
// root's value, which is NONE if unset. Example: with ab mapped to 1 and abcd to 2, topic abcx
// walks a, b (best 1), c, then misses x and returns 1.
uint32_t PrefixIndex::longest_prefix_of(std::string_view topic) const
{
    const Node* node = &m_nodes[0];
    uint32_t best = node->value;
    for (const char c : topic) {
        if (node->edge_count == 0)
            break;
        const uint32_t child = child_of(*node, static_cast<unsigned char>(c));
        if (child == NONE)
            break;
        node = &m_nodes[child];
        if (node->value != NONE)
            best = node->value;
    }
    return best;
}

} // namespace Korvane::Datafeed
