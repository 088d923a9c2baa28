// Fuzz target: arbitrary bytes are received as the consumer receives every market-data
// message, through createFromBytes, which picks the encoding by the first byte. Whatever comes
// back is read through the iterator, the generic get, every typed getter and the printer,
// then changed, copied into every encoding and rebuilt from its own bytes. Every field a
// message keeps must lie whole inside its data; anything else (a crash, a sanitizer report,
// an exception, a broken invariant) is a fault.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "MD_IterMap.h"
#include "MD_MsgPrinter.h"
#include "MD_MsgT.h"
#include "MD_mInt.h"

using namespace MD;

namespace {

// Discards the library's diagnostics: the fuzzer's output stays readable and its speed is not
// spent on the terminal.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

const bool ready = [] {
    // Never destroyed: std::cerr flushes its buffer after every static is gone.
    std::cerr.rdbuf(new NullBuffer);
    // Every value type once, types without accessors (a fixed 12-byte FRACTION, a 0-byte RAW,
    // a 2-byte SHORT), and a repeated id that leaves a gap in the compact ids.
    const char* map =
        "F_CHAR 10 CHAR\nF_INT 300 INT\nF_INT_B 301 INT\nF_INT_C 302 INT\nF_STR 7 STRING\n"
        "F_STR_B 8 STRING\nF_EPOCH 25 EPOCH_NSEC\nF_INT64 40 INT64\nF_FLOAT 41 FLOAT\n"
        "F_DOUBLE 42 DOUBLE\nF_BUF 43 BUFFER\nF_DT 44 DATETIME\nF_SHORT 45 SHORT\n"
        "F_FRAC 46 FRACTION\nF_RAW 47 RAW\nF_AGAIN 10 INT\nBID_WHOLE 100 INT\n"
        "BID_NUM 101 INT\nBID_DENOM 102 INT\n";
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("fuzz_create_from_bytes_map_" + std::to_string(::getpid()));
    std::ofstream(file) << map;
    MD_FieldMap::reload_text(file.string());
    std::filesystem::remove(file);
    return true;
}();

void check(bool ok) {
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

size_t rawCount(const MD_Message& m) {
    switch (m.protocol()) {
        case PROTOCOLS::MINT: return rawCount<mInt>(m);
        case PROTOCOLS::ITERMAP: return rawCount<IterMap>(m);
        default: return rawCount<MsgT>(m);
    }
}

// What a message promises after indexing: each indexed field lies inside the data, the id
// list and the raw walk agree with the index.
void checkWhole(const MD_Message& m) {
    const unsigned char* begin = m.getBinary();
    const unsigned char* end = begin + m.getSize();
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    std::set<uint16_t> distinct(ids.begin(), ids.end());
    check(distinct.size() == m.fieldCount());
    for (uint16_t id : distinct) {
        MD_Message::TypeID type;
        int size;
        const unsigned char* p = m.getDataPtr(id, type, size);
        check(p && size >= 0 && p >= begin && p + size <= end);
    }
    check(rawCount(m) == ids.size());
}

void readEverything(const MD_Message& m, std::ostream& out) {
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

// An indexed message is its own fixed point: rebuilt from its bytes it keeps every byte.
void checkRebuilds(const MD_Message& m) {
    if (m.getSize() == 0) return;
    std::unique_ptr<MD_Message> again = MD_Message::createFromBytes(m.getBinary(), m.getSize());
    check(again && again->getSize() == m.getSize() && again->fieldCount() == m.fieldCount());
    check(std::equal(m.getBinary(), m.getBinary() + m.getSize(), again->getBinary()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)ready;
    std::ostringstream out;

    // Half the inputs decode on a private allocator, as the consumer's workers do.
    static MD_Message::Allocator alloc;
    std::unique_ptr<MD_Message> m =
        size && (data[size - 1] & 1)
            ? MD_Message::createFromBytes(data, static_cast<uint32_t>(size), alloc)
            : MD_Message::createFromBytes(data, static_cast<uint32_t>(size));
    if (!m) {
        check(size == 0 || (data[0] != PROTOCOLS::MINT && data[0] != PROTOCOLS::MSGT &&
                            data[0] != PROTOCOLS::ITERMAP));
        return 0;
    }
    check(m->protocol() == data[0]);
    checkWhole(*m);
    readEverything(*m, out);
    checkRebuilds(*m);

    // Changes keep the message whole: erase what the first bytes name, update the rest with
    // values of other lengths and other types.
    std::vector<uint16_t> ids;
    m->get_field_ids(ids);
    std::vector<uint16_t> some;
    for (size_t k = 1; k + 1 < size && k < 9; k += 2) some.push_back(uint16_t(data[k] | data[k + 1] << 8));
    std::unique_ptr<MD_Message> changed = m->clone();
    changed->erase(some);
    checkWhole(*changed);
    for (uint16_t id : ids) {
        changed->updateString(id, "longer text");
        changed->updateInt(id, 70000);
        changed->updateInt(id, 7);
        checkWhole(*changed);
    }
    checkRebuilds(*changed);
    changed->erase(std::set<uint16_t>(ids.begin(), ids.end()));
    checkWhole(*changed);

    // Into every encoding: what the target holds reads back and travels.
    for (uint8_t protocol : {PROTOCOLS::MSGT, PROTOCOLS::MINT, PROTOCOLS::ITERMAP}) {
        std::unique_ptr<MD_Message> copied = MD_Message::createFromPB(protocol);
        copied->copyMsg(*m);
        checkWhole(*copied);
        readEverything(*copied, out);
        checkRebuilds(*copied);
    }
    std::unique_ptr<MD_Message> moved = m->clone()->move();
    check(moved->getSize() == m->getSize());
    return 0;
}
