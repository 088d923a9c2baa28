#include "private/PrefixIndex.h"

#include <algorithm>

namespace Korvane::Datafeed {

namespace {

// Below this many children a straight scan beats a binary search.
constexpr size_t LINEAR_SCAN_LIMIT = 8;

} // namespace

PrefixIndex::PrefixIndex() : m_nodes(1)
{
    flatten();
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
    if (m_nodes[node].value == NONE)
        ++m_size;
    m_nodes[node].value = value;
    flatten();
}

void PrefixIndex::flatten()
{
    m_flat.clear();
    m_edge_bytes.clear();
    m_edge_children.clear();
    for (const Node& node : m_nodes) {
        m_flat.push_back(FlatNode{static_cast<uint32_t>(m_edge_bytes.size()),
                                  static_cast<uint32_t>(node.edges.size()), node.value});
        for (const Edge& e : node.edges) {
            m_edge_bytes.push_back(e.byte);
            m_edge_children.push_back(e.child);
        }
    }
}

uint32_t PrefixIndex::child_of(const FlatNode& node, unsigned char byte) const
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

uint32_t PrefixIndex::longest_prefix_of(std::string_view topic) const
{
    const FlatNode* node = &m_flat[0];
    uint32_t best = node->value;
    for (const char c : topic) {
        if (node->edge_count == 0)
            break;
        const uint32_t child = child_of(*node, static_cast<unsigned char>(c));
        if (child == NONE)
            break;
        node = &m_flat[child];
        if (node->value != NONE)
            best = node->value;
    }
    return best;
}

} // namespace Korvane::Datafeed
