#pragma once
// The field map the message tests run against, loaded into the process-wide map. Its first
// four entries give ids 10, 300, 7 and 25 the compact ids 0 to 3 (the worked example's
// fields); the rest cover every value type and the price fields of the printer.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "MD_MsgPrinter.h"
#include "MD_TestFiles.h"

namespace MDTest {

enum : uint16_t {
    F_CHAR = 10,
    F_INT = 300,
    F_STR = 7,
    F_EPOCH = 25,
    F_INT64 = 40,
    F_FLOAT = 41,
    F_DOUBLE = 42,
    F_BUF = 43,
    F_DT = 44,
    F_SHORT = 45,
    F_INT_B = 301,
    F_STR_B = 8,
    F_SIZE = 12,
    F_BID_WHOLE = 100,
    F_BID_NUM = 101,
    F_BID_DENOM = 102,
    F_ASK_WHOLE = 103,
    F_LONG_NAME = 104,
    F_LAST = 65535,
    F_UNKNOWN = 99,  // not in the map
};

inline const char* const k_test_field_map =
    "F_CHAR 10 CHAR\n"
    "F_INT 300 INT\n"
    "F_STR 7 STRING\n"
    "F_EPOCH 25 EPOCH_NSEC\n"
    "F_INT64 40 INT64\n"
    "F_FLOAT 41 FLOAT\n"
    "F_DOUBLE 42 DOUBLE\n"
    "F_BUF 43 BUFFER\n"
    "F_DT 44 DATETIME\n"
    "F_SHORT 45 SHORT\n"
    "F_INT_B 301 INT\n"
    "F_STR_B 8 STRING\n"
    "SIZE 12 INT\n"
    "BID_WHOLE 100 INT\n"
    "BID_NUM 101 INT\n"
    "BID_DENOM 102 INT\n"
    "ASK_WHOLE 103 INT\n"
    "A_FIELD_NAME_OF_THIRTY_CHARS_X 104 INT\n"
    "F_LAST 65535 INT\n";

// Replaces the process-wide map's content with `text` (the map object stays the same, so
// pooled offset indexes stay bound to it).
inline void loadFieldMap(const std::string& text) {
    static TempDir dir;
    MD::MD_FieldMap::reload_text(dir.write("field_map.txt", text));
}

inline void loadTestFieldMap() { loadFieldMap(k_test_field_map); }

using Bytes = std::vector<uint8_t>;

// "51 56 44 31" -> the four bytes.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        if (tok == "|") continue;
        out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes bytesOf(const MD::MD_Message& m) {
    return m.getSize() ? Bytes(m.getBinary(), m.getBinary() + m.getSize()) : Bytes();
}

inline std::vector<uint16_t> idsOf(const MD::MD_Message& m) {
    std::vector<uint16_t> ids;
    m.get_field_ids(ids);
    return ids;
}

// Runs `f` and returns what it wrote to standard error.
template <class F>
std::string stderrOf(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

// Reads every field of a message rebuilt from hostile bytes through each access path (data
// pointer, every typed getter, the encoding's raw iterator, the printer): each must stay inside
// the message's own bytes, which the sanitizers check.
template <class M>
void expectEveryAccessStaysInside(M& m) {
    using MD::MD_Message;
    const unsigned char* end = m.getBinary() + m.getSize();
    std::vector<uint16_t> ids = idsOf(m);
    EXPECT_EQ(ids.size(), m.fieldCount());
    stderrOf([&] {
        for (uint16_t id : ids) {
            MD_Message::TypeID type;
            int size;
            const unsigned char* p = m.getDataPtr(id, type, size);
            ASSERT_NE(p, nullptr);
            EXPECT_LE(p + size, end);
            char c;
            int i;
            int64_t l;
            float f;
            double d;
            MD_Message::String s;
            MD_Message::Buffer b;
            MD::MD_DateTime t;
            MD::MD_EpochNS e;
            m.getChar(id, c), m.getInt(id, i), m.getInt64(id, l), m.getFloat(id, f);
            m.getDouble(id, d), m.getString(id, s), m.getBuffer(id, b), m.getDateTime(id, t);
            m.getEpochNS(id, e);
        }
    });
    size_t raw = 0;
    for (auto it = m.begin(); it < m.end(); ++it) ++raw;
    EXPECT_EQ(raw, ids.size());
    std::ostringstream printed;
    printed << static_cast<const MD_Message&>(m);
    EXPECT_NE(printed.str().find("F_CHAR"), std::string::npos);
}

}  // namespace MDTest
