/*
 * Maps byte-string prefixes to values in a trie held as one vector of nodes, with node 0 as the
 * root that the constructor creates. The edges of each node stay sorted by byte: add inserts each
 * new edge at its lower_bound position, and child_of relies on that order for both its
 * early-stopping scan and its binary search. longest_prefix_of walks the topic from the root and
 * returns the value of the deepest node it passed that holds one, or NONE.
 */
#include "private/PrefixIndex.h"

#include <algorithm>

namespace Korvane::Datafeed {

namespace {

// Below this many children a straight scan beats a binary search.
constexpr size_t LINEAR_SCAN_LIMIT = 8;

} // namespace

PrefixIndex::PrefixIndex() : m_nodes(1)
{
}

void PrefixIndex::add(std::string_view prefix, uint32_t value)
{
    uint32_t node = 0;
    for (const char c : prefix) {
        const unsigned char byte = static_cast<unsigned char>(c);
        std::vector<Edge>& edges = m_nodes[node].edges;
        auto it = std::lower_bound(edges.begin(), edges.end(), byte,
                                   [](const Edge& e, unsigned char b) { return e.byte < b; });
        if (it != edges.end() && it->byte == byte) {
            node = it->child;
            continue;
        }
        const uint32_t child = static_cast<uint32_t>(m_nodes.size());
        edges.insert(it, Edge{byte, child});
        // `edges` is not touched again: emplace_back may move every node.
        m_nodes.emplace_back();
        node = child;
    }
    // Adding a prefix again replaces its value without counting it twice, and the empty prefix
    // stores its value on the root.
    if (m_nodes[node].value == NONE)
        ++m_size;
    m_nodes[node].value = value;
}

uint32_t PrefixIndex::child_of(const Node& node, unsigned char byte) const
{
    const std::vector<Edge>& edges = node.edges;
    if (edges.size() <= LINEAR_SCAN_LIMIT) {
        for (const Edge& e : edges) {
            if (e.byte == byte)
                return e.child;
            // Edges are sorted, so once a larger byte is reached the wanted byte cannot appear
            // later.
            if (e.byte > byte)
                break;
        }
        return NONE;
    }
    const auto it = std::lower_bound(edges.begin(), edges.end(), byte,
                                     [](const Edge& e, unsigned char b) { return e.byte < b; });
    return it != edges.end() && it->byte == byte ? it->child : NONE;
}

uint32_t PrefixIndex::longest_prefix_of(std::string_view topic) const
{
    const Node* node = &m_nodes[0];
    // The root's value answers for the empty prefix: with "" mapped to 1 and "ab" to 2, the topic
    // "ax" returns 1.
    uint32_t best = node->value;
    for (const char c : topic) {
        if (node->edges.empty())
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
