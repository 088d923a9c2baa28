#pragma once
// What the message fuzz targets share: silenced diagnostics, the field map they decode with,
// and the checks of what an indexed message promises, for any encoding. Any broken promise
// aborts, which the fuzzing engine reports as a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "MD_IterMap.h"
#include "MD_MsgPrinter.h"
#include "MD_MsgT.h"
#include "MD_mInt.h"

namespace MDFuzz {

using namespace MD;

// Discards the library's diagnostics: the fuzzer's output stays readable and its speed is not
// spent on the terminal.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// Silences standard error and loads the field map `map` (text form) into the process-wide map.
inline bool setUp(const char* target, const char* map) {
    // Never destroyed: std::cerr flushes its buffer after every static is gone.
    std::cerr.rdbuf(new NullBuffer);
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 (std::string(target) + "_map_" + std::to_string(::getpid()));
    std::ofstream(file) << map;
    MD_FieldMap::reload_text(file.string());
    std::filesystem::remove(file);
    return true;
}

inline void check(bool ok) {
    if (!ok) std::abort();
}

// The raw fields of the concrete encoding, walked to the end of the data.
template <class Encoding>
size_t rawCount(const MD_Message& m) {
    const Encoding& e = static_cast<const Encoding&>(m);
    size_t walked = 0;
    auto it = e.begin();
    for (; it < e.end(); ++it) ++walked;
    check(!(e.end() < it));  // the walk lands exactly on the end
    return walked;
}

inline size_t rawCount(const MD_Message& m) {
    switch (m.protocol()) {
        case PROTOCOLS::MINT: return rawCount<mInt>(m);
        case PROTOCOLS::ITERMAP: return rawCount<IterMap>(m);
        default: return rawCount<MsgT>(m);
    }
}

// What a message promises after indexing: each indexed field lies inside the data, the id
// list and the raw walk agree with the index. An id whose received bytes held it twice counts
// as absent once its indexed (later) occurrence is erased, while the earlier one stays listed.
inline void checkWhole(const MD_Message& m) {
    const unsigned char* begin = m.getBinary();
    const unsigned char* end = begin + m.getSize();
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    std::set<uint16_t> distinct(ids.begin(), ids.end());
    size_t indexed = 0;
    for (uint16_t id : distinct) {
        MD_Message::TypeID type;
        int size;
        const unsigned char* p = m.getDataPtr(id, type, size);
        check(m.exists(id) == (p != nullptr));
        if (!p) continue;
        ++indexed;
        check(size >= 0 && p >= begin && p + size <= end);
    }
    check(indexed == m.fieldCount());
    check(rawCount(m) == ids.size());
}

// Every field through the iterator, the generic get, every typed getter and both printer
// styles.
inline void readEverything(const MD_Message& m, std::ostream& out) {
    for (const auto& field : m) out << field.first << field.second;
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    for (uint16_t id : ids) {
        char c;
        int i;
        int64_t l;
        float f;
        double d;
        MD_Message::String s;
        MD_Message::Buffer b;
        MD_DateTime t;
        MD_EpochNS e;
        MD_Variant v;
        std::string text;
        out << m.getChar(id, c) << m.getInt(id, i) << m.getInt64(id, l) << m.getFloat(id, f)
            << m.getDouble(id, d) << m.getString(id, s) << m.getBuffer(id, b)
            << m.getDateTime(id, t) << m.getEpochNS(id, e) << m.get(id, v)
            << m.getString(id, text);
    }
    double price;
    out << m.getWND(100, 101, 102, price);
    out << m << PriceOutput(m);
}

}  // namespace MDFuzz
