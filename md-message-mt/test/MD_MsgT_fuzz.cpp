// Fuzz target: arbitrary bytes are received as an MsgT message, then read, walked, printed,
// changed and copied. Every field the message keeps must lie whole inside its data; anything
// else (a crash, a sanitizer report, an exception, a broken invariant) is a fault.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <vector>

#include "MD_FuzzSupport.h"
#include "MD_MsgT.h"

using namespace MD;
using namespace MDFuzz;

namespace {

// Every value type once, plus a repeated id that leaves a gap in the compact ids.
const bool ready = setUp("fuzz_msgt",
                         "F_CHAR 10 CHAR\nF_INT 300 INT\nF_STR 7 STRING\nF_EPOCH 25 EPOCH_NSEC\n"
                         "F_INT64 40 INT64\nF_FLOAT 41 FLOAT\nF_DOUBLE 42 DOUBLE\nF_BUF 43 BUFFER\n"
                         "F_DT 44 DATETIME\nF_SHORT 45 SHORT\nF_AGAIN 10 INT\nBID_WHOLE 100 INT\n"
                         "BID_NUM 101 INT\nBID_DENOM 102 INT\n");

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
