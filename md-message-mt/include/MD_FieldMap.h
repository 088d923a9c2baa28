#pragma once
// The process-wide dictionary of market-data fields: name, value type and compact id of
// every field id. Loaded once (before messages are shared between threads) and read
// without locking afterwards.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MD_TypeMap.h"

namespace MD {
namespace FIELDS {

typedef uint16_t FieldID;
typedef uint16_t CompactID;

struct field_rec {
    FieldID id;
    CompactID compact;
    DATATYPES::TypeID type;
    std::string name;

    // Ordered by id alone, so a set of records holds each id once.
    bool operator<(const field_rec& other) const { return id < other.id; }
};

// The compact id of an id that the map does not hold: above every compact id a load hands
// out (MD_FieldMap::MAX_COMPACT_IDS), so an offset index has no slot for it.
constexpr CompactID NO_COMPACT = 0xFFFF;

// What an add, a read or an indexing walk needs to know of a field id: its compact id and its
// type. An id without a record has NO_COMPACT and type 0 (which a held RAW field shares, so
// held() is what tells them apart).
struct IdSlot {
    CompactID compact;
    DATATYPES::TypeID type;
    bool held() const { return compact != NO_COMPACT; }
};

}  // namespace FIELDS

class MD_FieldMap {
public:
    typedef std::set<FIELDS::field_rec> data_type;
    typedef data_type::const_iterator const_iterator;
    typedef std::vector<const_iterator> id_index_type;
    typedef std::vector<const_iterator> compact_index_type;
    typedef std::map<std::string, const_iterator> name_index_type;

    // The count of compact ids one load may hand out. The count is kept in a CompactID
    // and sizes every offset index, so it must never wrap; entries beyond it are refused.
    static constexpr size_t MAX_COMPACT_IDS = 65535;

    // The indexes hold iterators into m_fields; a copy would leave them pointing into the
    // original.
    MD_FieldMap(const MD_FieldMap&) = delete;
    MD_FieldMap& operator=(const MD_FieldMap&) = delete;

    // The process-wide map, created on the first call and filled by the default search
    // (field_map.txt, message/field_map.txt, then FieldDefinition.xml along CONFIG_PATH).
    // Throws what the default load throws; the map created then stays installed.
    // Every message construction and every field cursor asking its type comes here: once the
    // map is published this is one acquire load, inline.
    static const MD_FieldMap& instance() {
        MD_FieldMap* map = m_instance.load(std::memory_order_acquire);
        return map ? *map : *checked_get_fieldmap();
    }

    // Frees the process-wide map; the next instance() creates and loads a new one.
    // Must not overlap any use of the map or of a message bound to it.
    static void destroy();

    // Creates the process-wide map from the XML form at `file` when none exists yet.
    // 0: created (an empty `file` gives an empty map); -1: a map already exists, nothing
    // loaded; -2: the load failed (the map stays installed with what it read).
    static int load_file(const std::string& file);

    // Empty the process-wide map (creating it by the default search first when needed)
    // and load it again: from the text form, from the XML form, or - for reload() - from
    // the XML form, or the default search when `file` is empty. The object stays the same.
    // They take no lock while loading: run them while no other thread uses the map.
    // A file that cannot be read throws std::runtime_error.
    static void reload_text(const std::string& file);
    static void reload_xml(const std::string& field_def);
    static void reload(const std::string& file);

    static void clear_data_structures(MD_FieldMap* instance);

    const_iterator findById(FIELDS::FieldID id) const {
        return id < m_id_index.size() ? m_id_index[id] : m_fields.end();
    }
    // The compact id and type of `id` in one load: a table with an entry for every possible
    // id, so neither a bounds test nor a record is in the way. Every add and typed read of a
    // message resolves its id here.
    FIELDS::IdSlot idSlot(FIELDS::FieldID id) const { return m_slots[id]; }
    // The whole table (65536 entries), for a walk that resolves every field of a message: a
    // pointer kept in a local is not read again after the walk's own stores. Its address
    // stays the same for the life of the map; its entries change only when it is loaded.
    const FIELDS::IdSlot* idSlots() const { return m_slots; }

    const_iterator findByCompact(FIELDS::CompactID compact) const {
        return compact < m_compact_index.size() ? m_compact_index[compact] : m_fields.end();
    }
    const_iterator findByName(const std::string& name) const {
        auto it = m_name_index.find(name);
        return it == m_name_index.end() ? m_fields.end() : it->second;
    }

    // These throw std::domain_error when the map holds no such record.
    DATATYPES::TypeID idToType(FIELDS::FieldID id) const {
        auto it = findById(id);
        if (it == m_fields.end()) throw_invalid("Invalid id passed to MD_FieldMap::idToType()");
        return it->type;
    }
    const std::string& idToName(FIELDS::FieldID id) const {
        auto it = findById(id);
        if (it == m_fields.end()) throw_invalid("Invalid id passed to MD_FieldMap::idToName()");
        return it->name;
    }
    FIELDS::FieldID nameToId(const std::string& name) const {
        auto it = findByName(name);
        if (it == m_fields.end()) throw_invalid("Invalid id passed to MD_FieldMap::nameToId()");
        return it->id;
    }
    DATATYPES::TypeID nameToType(const std::string& name) const {
        auto it = findByName(name);
        if (it == m_fields.end())
            throw_invalid("Invalid name passed to MD_FieldMap::nameToType()");
        return it->type;
    }

    const_iterator begin() const { return m_fields.begin(); }
    const_iterator end() const { return m_fields.end(); }
    size_t size() const { return m_fields.size(); }

    // The largest field id of any record (0 when empty).
    FIELDS::FieldID maxId() const { return m_max_id; }
    // The number of compact ids the last load handed out: an offset index needs this
    // many slots. Exceeds size() when the file repeated ids.
    FIELDS::CompactID maxCompact() const { return m_max_compact; }

private:
    MD_FieldMap();
    ~MD_FieldMap();

    static MD_FieldMap* checked_get_fieldmap();
    [[noreturn]] static void throw_invalid(const char* what);

    void load();
    bool insert_field(const FIELDS::field_rec& rec);
    void load_field_map(const std::string& location);
    void load_field_def(const std::string& location);
    void load_helper();
    void fill_slots();

    data_type m_fields;
    id_index_type m_id_index;
    compact_index_type m_compact_index;
    name_index_type m_name_index;
    FIELDS::FieldID m_max_id = 0;
    FIELDS::CompactID m_max_compact = 0;
    // idSlot() of every id, kept in step with m_fields by every load and clear.
    FIELDS::IdSlot m_slots[size_t(1) << 16];

    // Published only once its first load has returned or thrown, so that the lock-free
    // path of instance() never sees a map that is still loading, and cleared by destroy()
    // so that no caller is handed a freed map.
    static std::atomic<MD_FieldMap*> m_instance;
    static std::mutex m_lock;
};

}  // namespace MD
