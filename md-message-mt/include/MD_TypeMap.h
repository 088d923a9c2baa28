#pragma once
// Fixed table of the value types a market-data field can have.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace MD {
namespace DATATYPES {

typedef uint8_t TypeID;

const TypeID RAW = 0;
const TypeID CHAR = 1;
const TypeID INT = 2;
const TypeID SHORT = 3;
const TypeID FLOAT = 4;
const TypeID DOUBLE = 5;
const TypeID STRING = 6;
const TypeID VECTOR = 7;
const TypeID MSG_T = 8;
const TypeID DATE = 9;
const TypeID TIME = 10;
const TypeID FRACTION = 11;
const TypeID CHILD_MSG = 12;
const TypeID FOLDED_INT = 13;
const TypeID BUFFER = 14;
const TypeID OPTI_PRICE = 15;
const TypeID UINT = 16;
const TypeID LONG_INT = 17;
const TypeID ULONG_INT = 18;
const TypeID INT64 = 19;
const TypeID DATETIME = 20;
// 21 is unassigned.
const TypeID EPOCH_NSEC = 22;

// Fixed byte size by type id, 0 where the type has none. Only ids 0..22 may index it.
inline constexpr uint8_t length[23] = {0, 1, 4, 2, 4, 8, 0, 0, 0, 4, 4, 12,
                                       0, 0, 0, 4, 4, 4, 4, 8, 8, 0, 8};

struct type_rec {
    TypeID id;
    std::string name;
    uint8_t size;
};

}  // namespace DATATYPES

class MD_TypeMap {
public:
    typedef std::map<std::string, DATATYPES::type_rec> data_type;
    typedef data_type::const_iterator const_iterator;
    typedef std::vector<const_iterator> id_index_type;

    MD_TypeMap();
    ~MD_TypeMap();
    // The map hands out iterators into itself; a copy would make them dangle.
    MD_TypeMap(const MD_TypeMap&) = delete;
    MD_TypeMap& operator=(const MD_TypeMap&) = delete;

    static const MD_TypeMap& instance();
    static void destroy();

    const_iterator findById(DATATYPES::TypeID id) const {
        return id > m_max_id ? m_types.end() : m_id_index[id];
    }
    const_iterator findByName(const std::string& name) const { return m_types.find(name); }
    const_iterator begin() const { return m_types.begin(); }
    const_iterator end() const { return m_types.end(); }
    size_t size() const { return m_types.size(); }
    DATATYPES::TypeID maxId() const { return m_max_id; }

private:
    data_type m_types;
    id_index_type m_id_index;
    DATATYPES::TypeID m_max_id = 0;
    static std::mutex m_lock;
};

}  // namespace MD
