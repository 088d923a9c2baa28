// Fuzz target: arbitrary bytes are a field map in its text form, as a consumer downloads it
// after logging in, loaded into the process-wide map. Beyond "no crash", the target aborts when
//   - the lookup tables disagree with the records: each record is found by its id, its compact
//     id and (holding the largest id of its name) its name, with its compact id and type in the
//     id's slot; an id, compact id or name without a record finds nothing; the maximum id and
//     the count of compact ids match the records;
//   - the map, written out in the text form (one record a line, in compact-id order) and loaded
//     again, does not give the same records: same ids, names and types, compact ids in the
//     same order, and no gaps left between them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "MD_FuzzSupport.h"

using namespace MD;
using namespace MDFuzz;

namespace {

const bool ready = setUp("fuzz_field_map_text", "");

struct Record {
    FIELDS::FieldID id;
    FIELDS::CompactID compact;
    DATATYPES::TypeID type;
    std::string name;
};

// The records of the process-wide map in compact-id order, after checking its tables.
std::vector<Record> checkTables() {
    const MD_FieldMap& map = MD_FieldMap::instance();
    std::map<FIELDS::CompactID, Record> byCompact;
    std::map<std::string, FIELDS::FieldID> largestIdOfName;
    std::vector<bool> held(size_t(1) << 16);
    FIELDS::FieldID largestId = 0;
    size_t count = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        ++count;
        check(!held[it->id]);
        held[it->id] = true;
        if (it->id > largestId) largestId = it->id;
        check(map.findById(it->id) == it);
        check(map.findByCompact(it->compact) == it);
        const FIELDS::IdSlot slot = map.idSlot(it->id);
        check(slot.held() && slot.compact == it->compact && slot.type == it->type);
        check(it->compact < map.maxCompact());
        check(byCompact.emplace(it->compact, Record{it->id, it->compact, it->type, it->name}).second);
        FIELDS::FieldID& largest = largestIdOfName[it->name];
        if (it->id > largest) largest = it->id;
    }
    check(count == map.size());
    check(map.maxId() == largestId);
    check(map.maxCompact() >= map.size());
    for (const auto& [name, id] : largestIdOfName) {
        const auto found = map.findByName(name);
        check(found != map.end() && found->name == name && found->id == id);
    }
    const auto checkAbsent = [&](uint32_t id) {
        if (held[id]) return;
        check(map.findById(static_cast<FIELDS::FieldID>(id)) == map.end());
        check(!map.idSlot(static_cast<FIELDS::FieldID>(id)).held());
    };
    // Every id up to one past the largest, and the last id: the ids beyond the largest are
    // alike, and walking them all would cost the fuzzer most of its speed.
    for (uint32_t id = 0; id <= map.maxId() + 1u && id < held.size(); ++id) checkAbsent(id);
    checkAbsent(0xFFFF);
    for (uint32_t compact = 0; compact <= map.maxCompact() + 1u; ++compact) {
        if (byCompact.count(static_cast<FIELDS::CompactID>(compact))) continue;
        check(map.findByCompact(static_cast<FIELDS::CompactID>(compact)) == map.end());
    }
    std::vector<Record> records;
    for (const auto& entry : byCompact) records.push_back(entry.second);
    return records;
}

// The file the map is loaded from, private to this process.
const std::filesystem::path& mapFile() {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("fuzz_field_map_text_" + std::to_string(::getpid()) + ".txt");
    return file;
}

void load(const char* data, size_t size) {
    {
        std::ofstream out(mapFile(), std::ios::binary | std::ios::trunc);
        out.write(data, static_cast<std::streamsize>(size));
    }
    MD_FieldMap::reload_text(mapFile().string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)ready;
    load(reinterpret_cast<const char*>(data), size);
    const std::vector<Record> records = checkTables();

    const MD_TypeMap& types = MD_TypeMap::instance();
    std::string text;
    for (const Record& r : records) {
        const auto type = types.findById(r.type);
        check(type != types.end());
        text += r.name + " " + std::to_string(r.id) + " " + type->first + "\n";
    }
    load(text.data(), text.size());
    const std::vector<Record> again = checkTables();
    check(again.size() == records.size());
    check(MD_FieldMap::instance().maxCompact() == again.size());
    for (size_t i = 0; i < again.size(); ++i) {
        check(again[i].compact == i);
        check(std::tie(again[i].id, again[i].type, again[i].name) ==
              std::tie(records[i].id, records[i].type, records[i].name));
    }
    std::filesystem::remove(mapFile());
    return 0;
}
