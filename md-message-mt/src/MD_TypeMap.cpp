#include "MD_TypeMap.h"

namespace MD {

std::mutex MD_TypeMap::m_lock;

namespace {
MD_TypeMap* g_type_map = nullptr;

// Plain constants, ready before any static constructor runs: a type map may be made during
// static initialisation (a program that binds the field map then), before this file's own
// dynamic initialisers have run.
struct Row {
    DATATYPES::TypeID id;
    const char* name;
    uint8_t size;
};

constexpr Row k_rows[] = {
    {DATATYPES::RAW, "RAW", 0},          {DATATYPES::CHAR, "CHAR", 1},
    {DATATYPES::INT, "INT", 4},          {DATATYPES::SHORT, "SHORT", 2},
    {DATATYPES::FLOAT, "FLOAT", 4},      {DATATYPES::DOUBLE, "DOUBLE", 8},
    {DATATYPES::STRING, "STRING", 0},    {DATATYPES::VECTOR, "VECTOR", 0},
    {DATATYPES::MSG_T, "MSG_T", 0},      {DATATYPES::DATE, "DATE", 4},
    {DATATYPES::TIME, "TIME", 4},        {DATATYPES::FRACTION, "FRACTION", 12},
    {DATATYPES::CHILD_MSG, "CHILD_MSG", 0}, {DATATYPES::FOLDED_INT, "FOLDED_INT", 0},
    {DATATYPES::BUFFER, "BUFFER", 0},    {DATATYPES::OPTI_PRICE, "OPTI_PRICE", 4},
    {DATATYPES::UINT, "UINT", 4},        {DATATYPES::LONG_INT, "LONG_INT", 4},
    {DATATYPES::ULONG_INT, "ULONG_INT", 4}, {DATATYPES::INT64, "INT64", 8},
    {DATATYPES::DATETIME, "DATETIME", 8}, {DATATYPES::EPOCH_NSEC, "EPOCH_NSEC", 8},
};
}  // namespace

MD_TypeMap::MD_TypeMap() {
    for (const auto& row : k_rows) {
        m_types.emplace(row.name, DATATYPES::type_rec{row.id, row.name, row.size});
        if (row.id > m_max_id) m_max_id = row.id;
    }
    m_id_index.assign(static_cast<size_t>(m_max_id) + 1, m_types.end());
    for (auto it = m_types.begin(); it != m_types.end(); ++it) m_id_index[it->second.id] = it;
}

MD_TypeMap::~MD_TypeMap() = default;

const MD_TypeMap& MD_TypeMap::instance() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!g_type_map) g_type_map = new MD_TypeMap();
    return *g_type_map;
}

void MD_TypeMap::destroy() {
    std::lock_guard<std::mutex> guard(m_lock);
    delete g_type_map;
    g_type_map = nullptr;
}

}  // namespace MD
