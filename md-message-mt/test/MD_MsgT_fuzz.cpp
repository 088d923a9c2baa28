// Fuzz target: arbitrary bytes are received as an MsgT message, then read, walked, printed,
// changed and copied. Every field the message keeps must lie whole inside its data; anything
// else (a crash, a sanitizer report, an exception, a broken invariant) is a fault.
#include "MD_MsgPrinter.h"
#include "MD_MsgT.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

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
    // Every value type once, plus a repeated id that leaves a gap in the compact ids.
    const char* map =
        "F_CHAR 10 CHAR\nF_INT 300 INT\nF_STR 7 STRING\nF_EPOCH 25 EPOCH_NSEC\n"
        "F_INT64 40 INT64\nF_FLOAT 41 FLOAT\nF_DOUBLE 42 DOUBLE\nF_BUF 43 BUFFER\n"
        "F_DT 44 DATETIME\nF_SHORT 45 SHORT\nF_AGAIN 10 INT\nBID_WHOLE 100 INT\n"
        "BID_NUM 101 INT\nBID_DENOM 102 INT\n";
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("fuzz_msgt_map_" + std::to_string(::getpid()));
    std::ofstream(file) << map;
    MD_FieldMap::reload_text(file.string());
    std::filesystem::remove(file);
    return true;
}();

void check(bool ok) {
    if (!ok) std::abort();
}

// What the message promises after indexing: each indexed field lies inside the data, and
// the raw walk lands exactly on the end.
void checkWhole(const MsgT& m) {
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
    size_t walked = 0;
    auto it = m.begin();
    for (; it < m.end(); ++it) ++walked;
    check(walked == ids.size() && !(m.end() < it));
}

void readEverything(const MsgT& m, std::ostream& out) {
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
        out << m.getChar(id, c) << m.getInt(id, i) << m.getInt64(id, l) << m.getFloat(id, f)
            << m.getDouble(id, d) << m.getString(id, s) << m.getBuffer(id, b)
            << m.getDateTime(id, t) << m.getEpochNS(id, e) << m.get(id, v);
    }
    double price;
    out << m.getWND(100, 101, 102, price);
    out << static_cast<const MD_Message&>(m) << PriceOutput(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)ready;
    std::ostringstream out;

    MsgT m(data, static_cast<uint32_t>(size));
    checkWhole(m);
    readEverything(m, out);

    // Changes keep the message whole: erase what the first bytes name, update the rest.
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    std::vector<uint16_t> some;
    for (size_t k = 0; k + 1 < size && k < 8; k += 2) some.push_back(uint16_t(data[k] << 8 | data[k + 1]));
    MsgT changed(m);
    changed.erase(some);
    checkWhole(changed);
    for (uint16_t id : ids) {
        changed.updateString(id, "longer text");
        changed.updateInt(id, 7);
        checkWhole(changed);
    }
    changed.erase(std::set<uint16_t>(ids.begin(), ids.end()));
    checkWhole(changed);

    MsgT copied(true);
    copied.copyMsg(m);
    checkWhole(copied);
    std::unique_ptr<MD_Message> moved = m.clone()->move();
    check(moved->getSize() == m.getSize());
    return 0;
}
