#include "MD_FieldMap.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "MD_file_utils.h"

namespace MD {

std::atomic<MD_FieldMap*> MD_FieldMap::m_instance{nullptr};
std::mutex MD_FieldMap::m_lock;

namespace {

const char* const k_company = "Korvane";

// Load diagnostics go to stderr, never to a logger: the message library sits below it.
void report(const std::string& line) { std::cerr << line << std::endl; }

// Text of the first child element `name` of `parent`, or null when the child or its
// text is missing.
const char* child_text(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* child = parent->FirstChildElement(name);
    return child ? child->GetText() : nullptr;
}

}  // namespace

MD_FieldMap::MD_FieldMap() { load_helper(); }

MD_FieldMap::~MD_FieldMap() = default;

void MD_FieldMap::throw_invalid(const char* what) { throw std::domain_error(what); }

MD_FieldMap* MD_FieldMap::checked_get_fieldmap() {
    std::lock_guard<std::mutex> guard(m_lock);
    MD_FieldMap* map = m_instance.load(std::memory_order_relaxed);
    if (map) return map;
    map = new MD_FieldMap();
    try {
        map->load();
    } catch (...) {
        // The map keeps what it read; a later call uses it rather than loading again.
        m_instance.store(map, std::memory_order_release);
        throw;
    }
    m_instance.store(map, std::memory_order_release);
    return map;
}

void MD_FieldMap::destroy() {
    std::lock_guard<std::mutex> guard(m_lock);
    delete m_instance.exchange(nullptr, std::memory_order_acq_rel);
}

int MD_FieldMap::load_file(const std::string& file) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_instance.load(std::memory_order_relaxed)) return -1;
    MD_FieldMap* map = new MD_FieldMap();
    int rc = 0;
    try {
        map->load_field_def(file);
    } catch (const std::exception&) {
        rc = -2;
    } catch (...) {
        m_instance.store(map, std::memory_order_release);
        throw;
    }
    m_instance.store(map, std::memory_order_release);
    return rc;
}

void MD_FieldMap::reload_text(const std::string& file) {
    MD_FieldMap* map = checked_get_fieldmap();
    clear_data_structures(map);
    map->load_field_map(file);
}

void MD_FieldMap::reload_xml(const std::string& field_def) {
    MD_FieldMap* map = checked_get_fieldmap();
    clear_data_structures(map);
    map->load_field_def(field_def);
}

void MD_FieldMap::reload(const std::string& file) {
    MD_FieldMap* map = checked_get_fieldmap();
    clear_data_structures(map);
    if (file.empty())
        map->load();
    else
        map->load_field_def(file);
}

void MD_FieldMap::clear_data_structures(MD_FieldMap* instance) {
    if (!instance) return;
    // Indexes first: they hold iterators into the records.
    instance->m_name_index.clear();
    instance->m_id_index.clear();
    instance->m_compact_index.clear();
    instance->m_fields.clear();
    // Keeps the counts truthful if the next load fails before it recomputes them.
    instance->m_max_id = 0;
    instance->m_max_compact = 0;
    instance->fill_slots();
}

void MD_FieldMap::load() {
    // The first name found wins, even when its load then fails.
    for (const char* name : {"field_map.txt", "message/field_map.txt"}) {
        std::string filename = file_search(name, CONFIG_PATH, nullptr, k_company);
        if (!filename.empty()) {
            load_field_map(filename);
            return;
        }
    }
    std::string filename = file_search("FieldDefinition.xml", CONFIG_PATH, nullptr, k_company);
    if (!filename.empty()) load_field_def(filename);
}

bool MD_FieldMap::insert_field(const FIELDS::field_rec& rec) {
    if (m_max_compact >= MAX_COMPACT_IDS) {
        report("Compact id limit of " + std::to_string(MAX_COMPACT_IDS) + " reached for " +
               rec.name + ": skipping field record");
        return false;
    }
    // A repeated id keeps the first record, yet still uses up its compact id so that the
    // compact ids stay tied to file positions.
    bool inserted = m_fields.insert(rec).second;
    ++m_max_compact;
    return inserted;
}

void MD_FieldMap::load_field_map(const std::string& location) {
    std::ifstream in(location);
    if (!in) {
        std::string text = "Unable to open file: " + location;
        report(text);
        throw std::runtime_error(text);
    }
    const MD_TypeMap types;
    m_max_compact = 0;

    // Entries are three whitespace-separated items; line breaks carry no meaning.
    std::string name;
    std::string type_name;
    FIELDS::FieldID id = 0;
    while (in >> name) {
        // Stream extraction would silently wrap a negative id into the top of the id
        // range; such an id reads as unreadable, like one above 65535.
        in >> std::ws;
        if (in.peek() == '-') break;
        if (!(in >> id >> type_name)) break;
        auto type = types.findByName(type_name);
        if (type == types.end()) {
            report("Unrecognized type name for " + name + ": " + type_name);
            continue;
        }
        insert_field(FIELDS::field_rec{id, m_max_compact, type->second.id, name});
    }
    load_helper();
}

void MD_FieldMap::load_field_def(const std::string& location) {
    if (location.empty()) return;
    const MD_TypeMap& types = MD_TypeMap::instance();

    const auto failed = [&location]() {
        std::string text = "Failed to load field def file: " + location;
        report(text);
        throw std::runtime_error(text);
    };
    // Read once, checked for its nesting, then handed to TinyXML from the same open file, so
    // that a file nested past the recursive parser's reach is refused before it is parsed.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(location.c_str(), "rb"), &std::fclose);
    if (!file) failed();
    std::string content;
    char chunk[8192];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
        content.append(chunk, got);
    if (!xml_depth_within(content)) {
        report("Field def file " + location + " nests elements deeper than " +
               std::to_string(MAX_XML_DEPTH) + " levels");
        failed();
    }
    std::rewind(file.get());
    TiXmlDocument doc(location);
    if (!doc.LoadFile(file.get())) failed();
    const TiXmlElement* root = doc.RootElement();
    const TiXmlElement* definition = root ? root->FirstChildElement("FieldDefinition") : nullptr;
    if (!definition) {
        // A document without definitions is the wrong file, not an empty dictionary.
        std::string text = "No FieldDefinition element in field def file: " + location;
        report(text);
        throw std::runtime_error(text);
    }

    m_max_compact = 0;
    for (const TiXmlElement* entry = definition->FirstChildElement("Entry"); entry;
         entry = entry->NextSiblingElement("Entry")) {
        const char* name = child_text(entry, "Name");
        const char* code = child_text(entry, "Code");
        const char* type_name = child_text(entry, "Type");
        if (!name || !code || !type_name) {
            report("Incomplete Entry at line " + std::to_string(entry->Row()) +
                   " of field def file " + location + " (needs Name, Code and Type)" +
                   " skipping field record");
            continue;
        }
        // Only the low 16 bits of the code are a field id.
        auto id = static_cast<FIELDS::FieldID>(std::strtol(code, nullptr, 10));
        auto type = types.findByName(type_name);
        if (type == types.end()) {
            report(std::string("Unrecognized type name for ") + name + ": " + type_name +
                   " skipping field record");
            continue;
        }
        insert_field(FIELDS::field_rec{id, m_max_compact, type->second.id, name});
    }
    load_helper();
}

void MD_FieldMap::load_helper() {
    // Built aside and swapped in, so a failed allocation leaves the previous indexes whole.
    FIELDS::FieldID max_id = m_fields.empty() ? 0 : m_fields.rbegin()->id;
    id_index_type by_id(static_cast<size_t>(max_id) + 1, m_fields.end());
    compact_index_type by_compact(static_cast<size_t>(m_max_compact) + 1, m_fields.end());
    name_index_type by_name;
    for (auto it = m_fields.begin(); it != m_fields.end(); ++it) {
        by_id[it->id] = it;
        by_compact[it->compact] = it;
        // Id order: of two records with one name, the larger id is the one found.
        by_name[it->name] = it;
    }
    m_id_index.swap(by_id);
    m_compact_index.swap(by_compact);
    m_name_index.swap(by_name);
    m_max_id = max_id;
    fill_slots();
}

void MD_FieldMap::fill_slots() {
    std::fill(std::begin(m_slots), std::end(m_slots), FIELDS::IdSlot{FIELDS::NO_COMPACT, 0});
    for (const FIELDS::field_rec& rec : m_fields) m_slots[rec.id] = FIELDS::IdSlot{rec.compact, rec.type};
}

}  // namespace MD
