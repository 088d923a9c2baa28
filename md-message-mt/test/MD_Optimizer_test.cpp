#include "MD_Optimizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "MD_MessageTestMap.h"
#include "MD_MsgT.h"

// The allocation-failure cases ask for more memory than exists; under AddressSanitizer that
// must come back as a null pointer (as it does from the C library) rather than end the test.
extern "C" __attribute__((used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

using namespace MD;
using namespace MDTest;

namespace {

typedef ReusableContainerWrapper<MsgData> DataHandle;
typedef ReusableContainerWrapper<Optimizer> IndexHandle;

const Bytes kMagic = hex("51 56 44 31");

// Messages with static storage duration are destroyed at process exit, after main, and must
// still find the default pools to give their storage back to (the sanitizers flag a use of a
// destroyed pool). The holder below is made before any pool exists and given its message in
// main, after the pools were first used: were the pools ordinary statics, they would be
// destroyed before it.
std::unique_ptr<MD_Message> g_message_given_in_main;
MsgT g_static_message(true);

}  // namespace

class OptimizerTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }
};

TEST_F(OptimizerTest, shouldRecordTheWorkedExampleByCompactId) {
    Optimizer o;
    ASSERT_TRUE(o.set(F_CHAR, DATATYPES::CHAR, 4));
    ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 13));
    ASSERT_TRUE(o.set(F_STR, DATATYPES::STRING, 25));
    ASSERT_TRUE(o.set(F_EPOCH, DATATYPES::EPOCH_NSEC, 36));
    EXPECT_EQ(o.get_field_count(), 4u);
    EXPECT_EQ(o.get(F_CHAR), 4u);
    EXPECT_EQ(o.get(F_INT), 13u);
    EXPECT_EQ(o.get(F_STR), 25u);
    EXPECT_EQ(o.get(F_EPOCH), 36u);

    o.erase(F_INT);
    EXPECT_EQ(o.get(F_INT), 0u);
    EXPECT_EQ(o.get_field_count(), 3u);
    o.erase(F_INT);  // already empty
    EXPECT_EQ(o.get_field_count(), 3u);
}

TEST_F(OptimizerTest, shouldRefuseIdsWithoutSlotOrWithAnotherType) {
    loadFieldMap("F_INT 300 INT\nF_FLOAT 41 FLOAT\n");
    struct Case {
        const char* name;
        uint16_t id;
        uint8_t type;
        size_t offset;
        bool typed;    // set(id, type, offset)
        bool untyped;  // set(id, offset)
    };
    for (const Case& k : {Case{"above the largest id", 5000, DATATYPES::INT, 8, false, false},
                          Case{"no record", F_UNKNOWN, DATATYPES::INT, 8, false, false},
                          // An id without record resolves to type 0, which is RAW's id too.
                          Case{"no record, as RAW", F_UNKNOWN, DATATYPES::RAW, 8, false, false},
                          Case{"another type", F_FLOAT, DATATYPES::INT, 8, false, true},
                          Case{"offset 0", F_INT, DATATYPES::INT, 0, false, false},
                          Case{"matching", F_INT, DATATYPES::INT, 8, true, true}}) {
        SCOPED_TRACE(k.name);
        Optimizer o;
        EXPECT_EQ(o.set(k.id, k.type, k.offset), k.typed);
        EXPECT_EQ(o.get_field_count(), k.typed ? 1u : 0u);
        EXPECT_EQ(o.get(k.id), k.typed ? k.offset : 0u);
        o.clear();
        EXPECT_EQ(o.set(k.id, k.offset), k.untyped);
        EXPECT_EQ(o.get(k.id), k.untyped ? k.offset : 0u);
    }
}

TEST_F(OptimizerTest, shouldCountAnIdSetTwiceOnce) {
    Optimizer o;
    ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 8));
    ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 20));
    EXPECT_EQ(o.get_field_count(), 1u);
    EXPECT_EQ(o.get(F_INT), 20u);
}

TEST_F(OptimizerTest, shouldEmptyEverySlotOnClearAfterEraseAndSetAgain) {
    Optimizer o;
    ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 8));
    ASSERT_TRUE(o.set(F_CHAR, DATATYPES::CHAR, 16));
    o.erase(F_INT);
    ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 24));
    EXPECT_EQ(o.get_field_count(), 2u);
    o.clear();
    EXPECT_EQ(o.get_field_count(), 0u);
    for (uint16_t id : {F_INT, F_CHAR, F_STR}) EXPECT_EQ(o.get(id), 0u) << id;
}

TEST_F(OptimizerTest, shouldStayCorrectWhenOneFieldKeepsChangingLength) {
    // Every erase-and-set lists the id again; a message updated like this for its whole life
    // must neither grow without bound nor lose track of what clear() has to empty.
    Optimizer o;
    ASSERT_TRUE(o.set(F_CHAR, DATATYPES::CHAR, 4));
    for (size_t k = 0; k < 100000; ++k) {
        o.erase(F_INT);
        ASSERT_TRUE(o.set(F_INT, DATATYPES::INT, 5 + k));
    }
    EXPECT_EQ(o.get_field_count(), 2u);
    Optimizer copy;
    copy = o;
    EXPECT_EQ(copy.get(F_INT), 5u + 99999u);
    EXPECT_EQ(copy.get(F_CHAR), 4u);
    EXPECT_EQ(copy.get_field_count(), 2u);
    o.clear();
    EXPECT_EQ(o.get(F_INT), 0u);
    EXPECT_EQ(o.get(F_CHAR), 0u);
    EXPECT_EQ(o.get_field_count(), 0u);
}

TEST_F(OptimizerTest, shouldCopyExactlyTheSourceFields) {
    Optimizer a, b;
    ASSERT_TRUE(a.set(F_CHAR, DATATYPES::CHAR, 4));
    ASSERT_TRUE(a.set(F_STR, DATATYPES::STRING, 9));
    ASSERT_TRUE(b.set(F_INT, DATATYPES::INT, 4));
    a = b;
    EXPECT_EQ(a.get(F_INT), 4u);
    EXPECT_EQ(a.get(F_CHAR), 0u);
    EXPECT_EQ(a.get(F_STR), 0u);
    EXPECT_EQ(a.get_field_count(), 1u);
    a.clear();
    EXPECT_EQ(a.get(F_INT), 0u);
    EXPECT_EQ(b.get(F_INT), 4u);
}

TEST_F(OptimizerTest, shouldRecordEveryFieldOfAMapThatRepeatsAnId) {
    // C repeats id 10: it uses up compact id 2, so D gets 3 and the table needs 4 slots.
    loadFieldMap("A 10 CHAR\nB 300 INT\nC 10 INT\nD 7 STRING\n");
    ASSERT_EQ(MD_FieldMap::instance().maxCompact(), 4);
    Optimizer o;
    ASSERT_TRUE(o.set(10, DATATYPES::CHAR, 4));
    ASSERT_TRUE(o.set(300, DATATYPES::INT, 8));
    ASSERT_TRUE(o.set(7, DATATYPES::STRING, 12));
    EXPECT_FALSE(o.set(10, DATATYPES::INT, 16));  // the first entry of id 10 won
    EXPECT_EQ(o.get(10), 4u);
    EXPECT_EQ(o.get(300), 8u);
    EXPECT_EQ(o.get(7), 12u);
}

TEST_F(OptimizerTest, shouldGrowWhenTheMapWasReloadedWithMoreCompactIds) {
    loadFieldMap("A 10 CHAR\nB 300 INT\n");
    auto made_small = std::make_unique<Optimizer>();
    std::string bigger;
    for (int i = 0; i < 200; ++i)
        bigger += "X" + std::to_string(i) + " " + std::to_string(1000 + i) + " INT\n";
    loadFieldMap(bigger);
    ASSERT_EQ(MD_FieldMap::instance().findById(1199)->compact, 199);
    // Compact id 199 lies far outside the two-slot table this index was made with.
    ASSERT_TRUE(made_small->set(1199, DATATYPES::INT, 40));
    EXPECT_EQ(made_small->get(1199), 40u);
    made_small->erase(1199);
    EXPECT_EQ(made_small->get(1199), 0u);
    made_small->clear();

    // The same holds for a message whose pooled index predates the reload.
    loadFieldMap("A 10 CHAR\n");
    { MsgT warm(true); }  // leaves a one-slot index on top of the default pool
    loadFieldMap(bigger);
    MsgT m(true);
    ASSERT_TRUE(m.addInt(1150, 7));
    int v = 0;
    ASSERT_TRUE(m.getInt(1150, v));
    EXPECT_EQ(v, 7);
}

// ---- Buffers

TEST(MsgDataTest, shouldGrowInWholeBlocksAndNeverShrink) {
    struct Case {
        size_t need;
        size_t capacity;
    };
    for (const Case& k : {Case{1, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{4096, 4096},
                          Case{4097, 5120}}) {
        SCOPED_TRACE(k.need);
        MsgData d;
        EXPECT_EQ(d.capacity(), 0u);
        d.resize(k.need);
        EXPECT_EQ(d.size(), k.need);
        EXPECT_EQ(d.capacity(), k.capacity);
        d.clear();
        EXPECT_TRUE(d.empty());
        EXPECT_EQ(d.capacity(), k.capacity);
        d.reserve(1);
        EXPECT_EQ(d.capacity(), k.capacity);
    }
}

TEST(MsgDataTest, shouldEraseByMovingTheRestDown) {
    MsgData d;
    d.resize(6);
    std::memcpy(d.begin(), "abcdef", 6);
    EXPECT_EQ(d.erase(d.begin() + 1, d.begin() + 3), d.begin() + 1);
    EXPECT_EQ(std::string(d.begin(), d.end()), "adef");
    MsgData copy(d);
    EXPECT_EQ(std::string(copy.begin(), copy.end()), "adef");
    EXPECT_NE(copy.begin(), d.begin());
}

TEST(MsgDataTest, shouldThrowBadAllocAndKeepTheBufferWhenGrowthFails) {
    MsgData d;
    d.resize(10);
    std::memcpy(d.begin(), "0123456789", 10);
    const char* before = d.begin();
    for (size_t huge : {size_t(1) << 62, std::numeric_limits<size_t>::max()}) {
        SCOPED_TRACE(huge);
        EXPECT_THROW(d.reserve(huge), std::bad_alloc);
        EXPECT_THROW(d.resize(huge), std::bad_alloc);
        EXPECT_EQ(d.begin(), before);
        EXPECT_EQ(d.size(), 10u);
        EXPECT_EQ(d.capacity(), 1024u);
        EXPECT_EQ(std::string(d.begin(), d.end()), "0123456789");
    }
}

// ---- Pools

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { loadTestFieldMap(); }

    static size_t defaultData() { return DataHandle::defaultPool().freeCount(); }
    static size_t defaultIndexes() { return IndexHandle::defaultPool().freeCount(); }
};

TEST_F(PoolTest, shouldKeepTheDefaultPoolsForStaticMessages) {
    EXPECT_EQ(bytesOf(g_static_message), kMagic);
    g_message_given_in_main = MD_Message::createFromPB(PROTOCOLS::MSGT);
    ASSERT_TRUE(g_message_given_in_main->addInt(F_INT, 1000));
}

TEST_F(PoolTest, shouldReuseTheSameStorageForTheNextMessage) {
    const unsigned char* first;
    {
        MsgT a(true);
        ASSERT_TRUE(a.addInt(F_INT, 1000));
        first = a.getBinary();
    }
    MsgT b(true);
    EXPECT_EQ(b.getBinary(), first);
    // The recycled buffer still held the first message's bytes; the new one is empty.
    EXPECT_EQ(bytesOf(b), kMagic);
    EXPECT_EQ(b.fieldCount(), 0u);
    EXPECT_FALSE(b.exists(F_INT));
}

TEST_F(PoolTest, shouldReturnStorageToThePrivatePoolFromAnotherThread) {
    MD_Message::Allocator alloc;
    const Bytes bytes = kMagic + hex("01 2C 00 02 00 00 00 04 00 00 03 E8");
    auto m = std::make_unique<MsgT>(bytes.data(), uint32_t(bytes.size()), alloc);
    const size_t data_before = defaultData(), index_before = defaultIndexes();
    std::thread([&] { m.reset(); }).join();
    EXPECT_EQ(alloc.data_container->freeCount(), 1u);
    EXPECT_EQ(alloc.offsets_container->freeCount(), 1u);
    EXPECT_EQ(defaultData(), data_before);
    EXPECT_EQ(defaultIndexes(), index_before);
}

TEST_F(PoolTest, shouldCloneIntoTheDefaultPools) {
    MD_Message::Allocator alloc;
    MsgT m(true, alloc);
    ASSERT_TRUE(m.addInt(F_INT, 1));
    std::unique_ptr<MD_Message> c = m.clone();
    const size_t data_before = defaultData(), index_before = defaultIndexes();
    c.reset();
    EXPECT_EQ(defaultData(), data_before + 1);
    EXPECT_EQ(defaultIndexes(), index_before + 1);
    EXPECT_EQ(alloc.data_container->freeCount(), 0u);
}

TEST_F(PoolTest, shouldSendMovedStorageBackToWhereItCameFrom) {
    MD_Message::Allocator alloc;
    auto a = std::make_unique<MsgT>(true, alloc);
    ASSERT_TRUE(a->addInt(F_INT, 1));
    std::unique_ptr<MD_Message> m = a->move();
    size_t data_before = defaultData();
    m.reset();
    EXPECT_EQ(alloc.data_container->freeCount(), 1u);
    EXPECT_EQ(alloc.offsets_container->freeCount(), 1u);
    EXPECT_EQ(defaultData(), data_before);
    a.reset();
    EXPECT_EQ(alloc.data_container->freeCount(), 1u);
    EXPECT_EQ(defaultData(), data_before + 1);
}

TEST_F(PoolTest, shouldKeepAPrivatePoolAliveWhileItsMessagesLive) {
    std::weak_ptr<ReusableContainer<MsgData>> data;
    std::weak_ptr<ReusableContainer<Optimizer>> index;
    std::unique_ptr<MsgT> m;
    {
        MD_Message::Allocator alloc;
        data = alloc.data_container;
        index = alloc.offsets_container;
        m = std::make_unique<MsgT>(true, alloc);
    }
    EXPECT_FALSE(data.expired());
    EXPECT_FALSE(index.expired());
    ASSERT_TRUE(m->addInt(F_INT, 3));
    m.reset();
    EXPECT_TRUE(data.expired());
    EXPECT_TRUE(index.expired());
}

// Pools that an allocator made together live on one reference; pools handed to it apart live on
// one each. Either way a message keeps both alive, whichever thread drops its last sibling.
TEST_F(PoolTest, shouldKeepBothPoolsAliveWhileAMessageOfTheirAllocatorLives) {
    struct Case {
        const char* name;
        MD_Message::Allocator (*make)();
    };
    const Case cases[] = {
        {"made together", [] { return MD_Message::Allocator(); }},
        {"made apart",
         [] {
             return MD_Message::Allocator(std::make_shared<ReusableContainer<MsgData>>(1),
                                          std::make_shared<ReusableContainer<Optimizer>>(1));
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::weak_ptr<ReusableContainer<MsgData>> data;
        std::weak_ptr<ReusableContainer<Optimizer>> index;
        std::unique_ptr<MsgT> kept, sibling;
        {
            const MD_Message::Allocator alloc = k.make();
            data = alloc.data_container;
            index = alloc.offsets_container;
            kept = std::make_unique<MsgT>(true, alloc);
            sibling = std::make_unique<MsgT>(true, alloc);
        }
        ASSERT_TRUE(sibling->addInt(F_INT, 1));
        std::thread([&] { sibling.reset(); }).join();
        EXPECT_FALSE(data.expired());
        EXPECT_FALSE(index.expired());

        // The index of the message that lives on is still its own: its bytes index again.
        ASSERT_TRUE(kept->addInt(F_INT, 7));
        const Bytes bytes(kept->getBinary(), kept->getBinary() + kept->getSize());
        ASSERT_TRUE(kept->setBinary(bytes.data(), uint32_t(bytes.size())));
        int value = 0;
        EXPECT_TRUE(kept->getInt(F_INT, value));
        EXPECT_EQ(value, 7);

        kept.reset();
        EXPECT_TRUE(data.expired());
        EXPECT_TRUE(index.expired());
    }
}

// A thread keeps the storage of a message it drops for the message's pool. When the pool dies
// before the thread ends, the thread must delete what it kept rather than give it back to the
// dead pool (the address checker flags that as a use after free).
TEST_F(PoolTest, shouldDeleteStorageKeptForAPoolThatDiedBeforeItsThreadEnded) {
    std::weak_ptr<ReusableContainer<MsgData>> data;
    auto alloc = std::make_unique<MD_Message::Allocator>();
    data = alloc->data_container;
    auto m = std::make_unique<MsgT>(true, *alloc);
    ASSERT_TRUE(m->addInt(F_INT, 5));

    std::promise<void> dropped, pool_gone;
    std::future<void> dropped_f = dropped.get_future();
    std::shared_future<void> pool_gone_f = pool_gone.get_future().share();
    std::thread worker([&] {
        m.reset();  // the Allocator still refers to the pool: its storage is kept here
        dropped.set_value();
        pool_gone_f.wait_for(std::chrono::seconds(10));
    });
    ASSERT_EQ(dropped_f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    alloc.reset();
    EXPECT_TRUE(data.expired());
    pool_gone.set_value();
    worker.join();
}

// The default pools never die: what a thread kept for them when it ends goes back to them, for
// the next thread, rather than being deleted as the storage of a dead pool would be.
TEST_F(PoolTest, shouldGiveStorageKeptForTheDefaultPoolsBackWhenItsThreadEnds) {
    {
        // More than this thread keeps: the rest is handed over to the default pools' lists.
        std::vector<std::unique_ptr<MsgT>> many;
        for (int i = 0; i < 40; ++i) many.push_back(std::make_unique<MsgT>(true));
    }
    const size_t data_before = defaultData(), index_before = defaultIndexes();
    ASSERT_GE(data_before, 40u);
    ASSERT_GE(index_before, 40u);
    std::thread([] {
        for (int round = 0; round < 3; ++round) {
            MsgT m(true);
            ASSERT_TRUE(m.addInt(F_INT, round));
        }
    }).join();
    EXPECT_EQ(defaultData(), data_before);
    EXPECT_EQ(defaultIndexes(), index_before);
}

// The storage a thread keeps still counts for its pool, and goes back there, in the order it
// came, when more is kept than the thread has room for.
TEST_F(PoolTest, shouldCountKeptStorageAndHandItBackWhenTheThreadKeepsTooMuch) {
    MD_Message::Allocator alloc;
    std::vector<std::unique_ptr<MsgT>> alive;
    for (int i = 0; i < 40; ++i) alive.push_back(std::make_unique<MsgT>(true, alloc));
    EXPECT_EQ(alloc.data_container->freeCount(), 0u);
    alive.clear();
    EXPECT_EQ(alloc.data_container->freeCount(), 40u);
    EXPECT_EQ(alloc.offsets_container->freeCount(), 40u);
    for (int i = 0; i < 40; ++i) alive.push_back(std::make_unique<MsgT>(true, alloc));
    EXPECT_EQ(alloc.data_container->freeCount(), 0u);
}

TEST_F(PoolTest, shouldSettleAtTheLargestNumberOfMessagesAliveAtOnce) {
    MD_Message::Allocator alloc;
    std::set<const unsigned char*> buffers;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<MsgT>> alive;
        for (int i = 0; i < 5; ++i) {
            alive.push_back(std::make_unique<MsgT>(true, alloc));
            buffers.insert(alive.back()->getBinary());
        }
        EXPECT_EQ(alloc.data_container->freeCount(), 0u);
        alive.clear();
        EXPECT_EQ(alloc.data_container->freeCount(), 5u);
        EXPECT_EQ(alloc.offsets_container->freeCount(), 5u);
    }
    EXPECT_EQ(buffers.size(), 5u);  // later rounds made no new buffer
}

TEST_F(PoolTest, shouldHandOutTheMostRecentlyReturnedObjectFirst) {
    ReusableContainer<MsgData> pool(1);
    MsgData* a = pool.get();
    MsgData* b = pool.get();
    EXPECT_NE(a, b);
    pool.giveBack(a);
    pool.giveBack(b);
    EXPECT_EQ(pool.freeCount(), 2u);
    EXPECT_EQ(pool.get(), b);
    EXPECT_EQ(pool.get(), a);
    pool.giveBack(a);
    pool.giveBack(b);
}

TEST_F(PoolTest, shouldGiveBackThroughTheHandleAndSwapHandles) {
    auto pool = std::make_shared<ReusableContainer<MsgData>>(1);
    {
        DataHandle h(true, pool);
        DataHandle empty(false, pool);
        EXPECT_FALSE(!h);
        EXPECT_TRUE(!empty);
        MsgData* held = h.get();
        h.swap(empty);
        EXPECT_EQ(empty.get(), held);
        EXPECT_TRUE(!h);
        empty.unset();
        EXPECT_EQ(pool->freeCount(), 1u);
        empty.set();
        EXPECT_EQ(empty.get(), held);
        EXPECT_EQ(pool->freeCount(), 0u);
    }
    EXPECT_EQ(pool->freeCount(), 1u);
}
