// Fuzz target: arbitrary bytes are received as the consumer receives every market-data
// message, through createFromBytes, which picks the encoding by the first byte. Whatever comes
// back is read through the iterator, the generic get, every typed getter and the printer,
// then changed, copied into every encoding and rebuilt from its own bytes. Every field a
// message keeps must lie whole inside its data; anything else (a crash, a sanitizer report,
// an exception, a broken invariant) is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "MD_FuzzSupport.h"

using namespace MD;
using namespace MDFuzz;

namespace {

// Every value type once, types without accessors (a fixed 12-byte FRACTION, a 0-byte RAW, a
// 2-byte SHORT), and a repeated id that leaves a gap in the compact ids.
const bool ready =
    setUp("fuzz_create_from_bytes",
          "F_CHAR 10 CHAR\nF_INT 300 INT\nF_INT_B 301 INT\nF_INT_C 302 INT\nF_STR 7 STRING\n"
          "F_STR_B 8 STRING\nF_EPOCH 25 EPOCH_NSEC\nF_INT64 40 INT64\nF_FLOAT 41 FLOAT\n"
          "F_DOUBLE 42 DOUBLE\nF_BUF 43 BUFFER\nF_DT 44 DATETIME\nF_SHORT 45 SHORT\n"
          "F_FRAC 46 FRACTION\nF_RAW 47 RAW\nF_AGAIN 10 INT\nBID_WHOLE 100 INT\n"
          "BID_NUM 101 INT\nBID_DENOM 102 INT\n");

// An indexed message is its own fixed point: rebuilt from its bytes it keeps every byte and
// every indexed field. It may index more: an id the bytes held twice counts as absent once its
// later occurrence was erased, and a rebuild indexes the earlier one again.
void checkRebuilds(const MD_Message& m) {
    if (m.getSize() == 0) return;
    std::unique_ptr<MD_Message> again = MD_Message::createFromBytes(m.getBinary(), m.getSize());
    check(again && again->getSize() == m.getSize() && again->fieldCount() >= m.fieldCount());
    check(std::equal(m.getBinary(), m.getBinary() + m.getSize(), again->getBinary()));
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    for (uint16_t id : ids) check(!m.exists(id) || again->exists(id));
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
