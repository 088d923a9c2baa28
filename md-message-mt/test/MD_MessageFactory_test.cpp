/*
 * Tests how messages are built and copied. createFromBytes picks an encoding from the first byte
 * of received bytes, keeps the rest as it came, and returns null for unknown first bytes, a null
 * pointer or length zero. createFromPB makes an empty message from a protocol number.
 * createPreferred chooses its protocol from a config file, using process-wide state, so those
 * tests run in forked children. copyMsg moves every value kind between the three encodings. Every
 * fixture's SetUp reloads the same process-wide field map before a test reads any field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MD_IterMap.h"
#include "MD_Message.h"
#include "MD_MessageTestMap.h"
#include "MD_MsgT.h"
#include "MD_Optimizer.h"
#include "MD_TestFiles.h"
#include "MD_DateTime.h"
#include "MD_mInt.h"

using namespace MD;
using namespace MDTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// A null result maps to 0, so a child process can report "made nothing" as a number that differs
// from every accepted protocol.
int protocolOf(const std::unique_ptr<MD_Message>& m) { return m ? int(m->protocol()) : 0; }

std::unique_ptr<MD_Message> fromBytes(const Bytes& b) {
    return MD_Message::createFromBytes(b.data(), uint32_t(b.size()));
}

// Byte for byte the worked examples of the encodings, each with its reading of one field.
struct Encoded {
    const char* name;
    int protocol;
    Bytes bytes;
};
// Each example starts with its protocol's own first byte, the same one createFromPB writes (81 as
// 51, 6 as 06, 1 as 01). The "|" marks are skipped by hex() and only separate header from records.
const std::vector<Encoded> kExamples = {
    {"MsgT", PROTOCOLS::MSGT,
     hex("51 56 44 31 | 00 0A 00 01 00 00 00 01 41 | 01 2C 00 02 00 00 00 04 00 00 03 E8")},
    {"mInt", PROTOCOLS::MINT, hex("06 | 0A 00 01 41 | 2C 01 02 E8 03")},
    {"IterMap", PROTOCOLS::ITERMAP, hex("01 | 0A 00 41 | 2C 01 E8 03 00 00")},
};

}  // namespace

class MessageFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

TEST_F(MessageFactoryTest, shouldRebuildEachEncodingFromItsFirstByte) {
    for (const Encoded& k : kExamples) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<MD_Message> m = fromBytes(k.bytes);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(int(m->protocol()), k.protocol);
        // The rebuilt message keeps the received buffer byte for byte, so its size and contents
        // equal the input.
        EXPECT_EQ(bytesOf(*m), k.bytes);
        char c = 0;
        int i = 0;
        ASSERT_TRUE(m->getChar(F_CHAR, c));
        ASSERT_TRUE(m->getInt(F_INT, i));
        EXPECT_EQ(c, 'A');
        EXPECT_EQ(i, 1000);
    }
}

TEST_F(MessageFactoryTest, shouldAnswerBytesThatNameNoEncodingWithNull) {
    // Gives the length-0 case a non-null pointer to a first byte that alone is accepted, so only
    // the zero length can cause the refusal.
    const uint8_t one = 6;
    struct Case {
        const char* name;
        const uint8_t* bytes;
        uint32_t size;
    };
    // b02 carries plausible records after its first byte, showing that the first byte alone
    // decides the refusal.
    const Bytes b02 = hex("02 0A 00 01 41"), b00 = hex("00"), b05 = hex("05 00"), bff = hex("FF");
    // The sizes match each vector's length. The null case claims ten bytes, so only the null
    // pointer is wrong.
    for (const Case& k : {Case{"first byte 2", b02.data(), 5}, Case{"first byte 0", b00.data(), 1},
                          Case{"first byte 5", b05.data(), 2}, Case{"first byte 255", bff.data(), 1},
                          Case{"null bytes", nullptr, 10}, Case{"length 0", &one, 0}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(MD_Message::createFromBytes(k.bytes, k.size), nullptr);
        // The overload with a private allocator must refuse exactly the same inputs.
        MD_Message::Allocator alloc;
        EXPECT_EQ(MD_Message::createFromBytes(k.bytes, k.size, alloc), nullptr);
    }
}

TEST_F(MessageFactoryTest, shouldTakeTheHeaderBeyondTheFirstByteAsItCame) {
    // A lone first byte is a whole mInt message: size 1, no fields.
    std::unique_ptr<MD_Message> m = fromBytes(hex("06"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->protocol(), PROTOCOLS::MINT);
    EXPECT_EQ(m->getSize(), 1u);
    EXPECT_TRUE(m->empty());

    // Only the first byte is checked. The three header bytes after 51 differ from those
    // createFromPB writes, yet the message is accepted, kept as is, and its record is still found.
    const Bytes odd = hex("51 58 59 5A | 00 0A 00 01 00 00 00 01 41");
    m = fromBytes(odd);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->protocol(), PROTOCOLS::MSGT);
    EXPECT_EQ(bytesOf(*m), odd);
    EXPECT_TRUE(m->exists(F_CHAR));

    // Two bytes are fewer than the four-byte header createFromPB writes for this protocol. They
    // still make a message with no fields and no ids.
    m = fromBytes(hex("51 00"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSize(), 2u);
    EXPECT_TRUE(m->empty());
    EXPECT_TRUE(idsOf(*m).empty());
}

TEST_F(MessageFactoryTest, shouldCutWhatTheIndexRefusesFromReceivedBytes) {
    std::unique_ptr<MD_Message> m;
    // The record 63 00 01 07 is dropped from the stored bytes, and a line goes to stderr. The
    // record after it survives, so a refused record does not end the parse.
    std::string err = stderrOf([&] { m = fromBytes(hex("06 | 63 00 01 07 | 0A 00 01 41")); });
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytesOf(*m), hex("06 0A 00 01 41"));
    EXPECT_THAT(err, ::testing::HasSubstr("Error: Bad Field on wire!  Skipping!"));
}

TEST_F(MessageFactoryTest, shouldTakeStorageFromTheAllocatorsPools) {
    ReusableContainer<MsgData>& default_data = ReusableContainerWrapper<MsgData>::defaultPool();
    ReusableContainer<Optimizer>& default_offsets =
        ReusableContainerWrapper<Optimizer>::defaultPool();
    for (const Encoded& k : kExamples) {
        SCOPED_TRACE(k.name);
        MD_Message::Allocator alloc;
        // Free counts are taken before each example, so only this message's traffic is compared.
        const size_t data_before = default_data.freeCount();
        const size_t offsets_before = default_offsets.freeCount();
        {
            std::unique_ptr<MD_Message> m =
                MD_Message::createFromBytes(k.bytes.data(), uint32_t(k.bytes.size()), alloc);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(bytesOf(*m), k.bytes);
            // While the message lives, nothing has been taken from or returned to the default data
            // pool.
            EXPECT_EQ(default_data.freeCount(), data_before);
        }
        // Given back to the private pools, not to the default ones.
        EXPECT_EQ(alloc.data_container->freeCount(), 1u);
        // After the message is destroyed, each private pool holds exactly the one object the
        // message used.
        EXPECT_EQ(alloc.offsets_container->freeCount(), 1u);
        EXPECT_EQ(default_data.freeCount(), data_before);
        EXPECT_EQ(default_offsets.freeCount(), offsets_before);
    }
}

TEST_F(MessageFactoryTest, shouldMakeAnEmptyMessageOfAProtocolNumber) {
    struct Case {
        uint8_t protocol;
        Bytes bytes;
    };
    // MsgT's empty message already has four header bytes, while the other two encodings have one
    // byte each.
    for (const Case& k : {Case{81, hex("51 56 44 31")}, Case{6, hex("06")}, Case{1, hex("01")}}) {
        SCOPED_TRACE(int(k.protocol));
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(k.protocol);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(int(m->protocol()), k.protocol);
        EXPECT_EQ(bytesOf(*m), k.bytes);
        EXPECT_EQ(m->fieldCount(), 0u);
    }
    // Numbers next to the accepted ones, and both ends of the byte range, make nothing.
    for (uint8_t none : {0, 2, 3, 5, 80, 82, 255}) {
        SCOPED_TRACE(int(none));
        EXPECT_EQ(MD_Message::createFromPB(none), nullptr);
    }
}

// The preferred protocol is process-wide state fixed by the first call, so every scenario
// runs in a child process of its own, which meets it as a fresh process does; the test
// process itself never calls createPreferred.
class PreferredProtocolTest : public ::testing::Test {
protected:
    // m_dir is declared before m_env, so it is built first and its path exists when CONFIG_PATH is
    // pointed at it.
    PreferredProtocolTest() : m_env("CONFIG_PATH", m_dir.path()) {}

    // Writes "message/preferred.conf" on the search path; nullptr removes it.
    void conf(const char* text) {
        if (text)
            m_dir.write("message/preferred.conf", text);
        else
            std::remove((m_dir.path() + "/message/preferred.conf").c_str());
    }
    // Returns the protocol of the message made, or 0 when none was made.
    static int preferred(bool check_initial_only) {
        return protocolOf(MD_Message::createPreferred(check_initial_only));
    }

    // The numbers the scenario reports, from a fresh child process.
    std::vector<int> inFreshProcess(const std::function<std::vector<int>()>& scenario) {
        int fds[2];
        // {-1} matches no expected list, so a failed pipe fails the test instead of passing
        // silently.
        if (::pipe(fds) != 0) return {-1};
        const pid_t pid = ::fork();
        // In the child: the read end is closed, the scenario runs, and its ints are written raw.
        // _exit skips static destructors and the test framework's teardown. A short write gives
        // exit status 1.
        if (pid == 0) {
            ::close(fds[0]);
            const std::vector<int> r = scenario();
            const ssize_t n = ::write(fds[1], r.data(), r.size() * sizeof(int));
            ::_exit(n == ssize_t(r.size() * sizeof(int)) ? 0 : 1);
        }
        ::close(fds[1]);
        std::vector<int> out;
        // The parent closed its write end first, so read reaches end-of-file once the child exits.
        // A trailing partial int is dropped.
        int v;
        while (::read(fds[0], &v, sizeof v) == ssize_t(sizeof v)) out.push_back(v);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A crash or short write in the child fails the test even if the numbers read look right.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return out;
    }

    TempDir m_dir;
    EnvGuard m_env;
};

// With no file, 81 is chosen whether or not only the initial protocol is asked for.
TEST_F(PreferredProtocolTest, shouldPreferMsgTWithoutAFile) {
    EXPECT_THAT(inFreshProcess([&] { return std::vector<int>{preferred(true), preferred(false)}; }),
                ElementsAre(81, 81));
}

TEST_F(PreferredProtocolTest, shouldReadOnlyTheFirstToken) {
    struct Case {
        const char* text;
        int protocol;
    };
    // Numbers keep their low 8 bits: 257 is 256+1 and gives 1, -255 also gives 1, and 262 is 256+6
    // and gives 6. Text after the first number and leading whitespace are ignored.
    for (const Case& k : {Case{"6 1\n", 6}, Case{"6\n81\n", 6}, Case{"  \n\t6 and more", 6},
                          Case{"6abc", 6}, Case{"+6", 6}, Case{"1", 1}, Case{"81", 81},
                          Case{"257", 1}, Case{"-255", 1}, Case{"262", 6}}) {
        SCOPED_TRACE(k.text);
        // The parent writes the file before forking, so each child reads the current text.
        conf(k.text);
        EXPECT_THAT(inFreshProcess([&] { return std::vector<int>{preferred(true)}; }),
                    ElementsAre(k.protocol));
    }
}

TEST_F(PreferredProtocolTest, shouldKeepTheLastAcceptedNumberWhenTheFileNamesNone) {
    const std::vector<int> seen = inFreshProcess([&] {
        std::vector<int> r;
        // Before any number was accepted: MsgT.
        for (const char* text : {"82", "0", "-1", "abc", ""}) {
            conf(text);
            r.push_back(preferred(false));
        }
        conf("6");
        r.push_back(preferred(false));
        // After one was: that one, never MsgT again (338 keeps its low 8 bits, 82).
        for (const char* text : {"82", "0", "-1", "abc", "", "338"}) {
            conf(text);
            r.push_back(preferred(false));
        }
        conf(nullptr);
        r.push_back(preferred(false));
        return r;
    });
    EXPECT_THAT(seen, ElementsAreArray({81, 81, 81, 81, 81, 6, 6, 6, 6, 6, 6, 6, 6}));
}

TEST_F(PreferredProtocolTest, shouldAcceptANumberWithoutEncodingAndMakeNothing) {
    const std::vector<int> seen = inFreshProcess([&] {
        conf("6");
        std::vector<int> r{preferred(true)};
        // Unlike 82, the number 2 replaces the kept number, and the next rereading call makes
        // nothing, so it reports 0. Asking for the initial protocol still gives 6.
        conf("2");
        r.push_back(preferred(false));
        r.push_back(preferred(true));  // the first call's protocol
        conf("81");
        r.push_back(preferred(false));
        return r;
    });
    EXPECT_THAT(seen, ElementsAre(6, 0, 6, 81));
}

TEST_F(PreferredProtocolTest, shouldKeepTheFirstCallsProtocolWhenTheFileChanges) {
    const std::vector<int> seen = inFreshProcess([&] {
        conf("6");
        std::vector<int> r{preferred(true)};
        // Passing true keeps the first call's 6 after the file changes, while false rereads the
        // file and gives 1.
        conf("1");
        r.push_back(preferred(true));
        r.push_back(preferred(false));
        return r;
    });
    EXPECT_THAT(seen, ElementsAre(6, 6, 1));
}

TEST_F(PreferredProtocolTest, shouldFixTheInitialProtocolOnTheFirstCall) {
    const std::vector<int> seen = inFreshProcess([&] {
        conf("6");
        std::vector<int> r{preferred(false)};  // the first call fixes it whatever its argument
        conf("81");
        r.push_back(preferred(true));
        r.push_back(preferred(false));
        r.push_back(preferred(true));
        return r;
    });
    EXPECT_THAT(seen, ElementsAre(6, 6, 81, 6));
}

// ---- Copying between encodings

namespace {

// Every value kind of a message, as its typed getters read it.
struct Values {
    char c = 0;
    int i = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    std::string s, b;
    int date = 0, time = 0, offset = 0;
    uint64_t ns = 0;
    // Counts how many of the nine getters succeeded. Because == is defaulted over every member,
    // read() equals kFirst only when all nine fields were found.
    int present = 0;

    bool operator==(const Values&) const = default;
};

// An ASSERT here returns from fill only, not from the calling test, which then goes on with a
// partly filled message.
void fill(MD_Message& m, const Values& v) {
    ASSERT_TRUE(m.update(F_CHAR, v.c));
    ASSERT_TRUE(m.update(F_INT, v.i));
    ASSERT_TRUE(m.update(F_INT64, v.l));
    ASSERT_TRUE(m.update(F_FLOAT, v.f));
    ASSERT_TRUE(m.update(F_DOUBLE, v.d));
    ASSERT_TRUE(m.update(F_STR, v.s));
    // The buffer length is cast to uint16_t, so the buffers used here stay short.
    ASSERT_TRUE(m.updateBuffer(F_BUF, MD_Message::Buffer{v.b.data(), uint16_t(v.b.size())}));
    ASSERT_TRUE(m.update(F_DT, MD_DateTime(v.date, v.time, int16_t(v.offset))));
    ASSERT_TRUE(m.update(F_EPOCH, MD_EpochNS{v.ns}));
}

Values read(const MD_Message& m) {
    Values v;
    MD_Message::Buffer b;
    MD_DateTime t;
    MD_EpochNS e;
    // Each getter's bool result adds 0 or 1 to the count.
    v.present = m.getChar(F_CHAR, v.c) + m.getInt(F_INT, v.i) + m.getInt64(F_INT64, v.l) +
                m.getFloat(F_FLOAT, v.f) + m.getDouble(F_DOUBLE, v.d) + m.getString(F_STR, v.s);
    if (m.getBuffer(F_BUF, b)) {
        // Assigning with an explicit size keeps the zero byte inside kFirst's buffer.
        v.b.assign(static_cast<const char*>(b.ptr), b.size);
        ++v.present;
    }
    if (m.getDateTime(F_DT, t)) {
        v.date = t.date(), v.time = t.time(), v.offset = t.exch_gmt_offset();
        ++v.present;
    }
    if (m.getEpochNS(F_EPOCH, e)) {
        v.ns = e.epoch_ns;
        ++v.present;
    }
    return v;
}

// The buffer is built with length 3 so that its embedded zero byte is kept. The last value, 9, is
// the expected count of fields present.
const Values kFirst{'A', 1000, -(int64_t(1) << 40), 1.5f, -2.25, "hello", std::string("\x01\x00\x02", 3),
                    20200115, 93000000, -300, 1700000000123456789ULL, 9};
// Other values, of other lengths where a kind has a length (mInt's INT among them).
const Values kSecond{'B', -7, 5, -0.5f, 1e300, "a much longer text", "xy", 20211231, 235959999, 60, 1,
                     9};

const uint8_t kProtocols[] = {PROTOCOLS::MSGT, PROTOCOLS::MINT, PROTOCOLS::ITERMAP};

}  // namespace

class CopyAcrossEncodingsTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

// Runs all nine encoding pairs, including copies within the same encoding.
TEST_F(CopyAcrossEncodingsTest, shouldCarryEveryValueKindBetweenAllEncodings) {
    for (uint8_t from : kProtocols) {
        for (uint8_t to : kProtocols) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            std::unique_ptr<MD_Message> src = MD_Message::createFromPB(from);
            fill(*src, kFirst);
            ASSERT_EQ(read(*src), kFirst);

            std::unique_ptr<MD_Message> fresh = MD_Message::createFromPB(to);
            fresh->copyMsg(*src);
            EXPECT_EQ(read(*fresh), kFirst);
            // The copy holds the same ids as the source, in the same order.
            EXPECT_EQ(idsOf(*fresh), idsOf(*src));

            // Fields already present are overwritten, whatever their length was.
            std::unique_ptr<MD_Message> held = MD_Message::createFromPB(to);
            fill(*held, kSecond);
            held->copyMsg(*src);
            EXPECT_EQ(read(*held), kFirst);
            // Overwriting adds no second entry for any id.
            EXPECT_EQ(held->fieldCount(), 9u);

            // And the copy travels: its bytes rebuild the same values.
            std::unique_ptr<MD_Message> back =
                MD_Message::createFromBytes(held->getBinary(), held->getSize());
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(int(back->protocol()), int(to));
            EXPECT_EQ(read(*back), kFirst);
        }
    }
}

TEST_F(CopyAcrossEncodingsTest, shouldLeaveOutWhatTheTargetEncodingCannotHold) {
    const std::string long_text(300, 't');
    MsgT src(true);
    ASSERT_TRUE(src.addString(F_STR, long_text));
    ASSERT_TRUE(src.addInt(F_INT, 5));

    mInt narrow(true);
    std::string err = stderrOf([&] { narrow.copyMsg(src); });
    // copyMsg tries an add, then an update: each is refused with the length line.
    EXPECT_THAT(err, ::testing::HasSubstr(
                         "mInt Error: Attempting to ADD field of length 301 which is > max length 255\n"));
    // The refused string does not stop the copy, and the int that follows it still arrives.
    EXPECT_THAT(idsOf(narrow), ElementsAre(F_INT));

    IterMap wide(true);
    // IterMap takes the same 300-character string whole.
    wide.copyMsg(src);
    std::string s;
    ASSERT_TRUE(wide.getString(F_STR, s));
    EXPECT_EQ(s, long_text);
}
