/*
 * Tests a channel registry that keeps each record under three indexes: its uuid, its optional
 * address, and its type, which maps to a set of records. An add is all or nothing, so a clash on
 * uuid or address leaves every index as it was. update puts a new shared record in place of the
 * old one, so a pointer taken earlier keeps its old values; an update that clashes on address
 * drops the old record as well. remove clears all three indexes and frees the address. Details
 * also builds a text from the type and address.
 */
#include "private/ChannelMapping.h"

#include "LockingUuidGenerator.h"

#include <gtest/gtest.h>

using namespace Korvane::Datafeed;
using ConsumerChannelTypes::Channel;

namespace {

class ChannelMappingTest : public ::testing::Test {
protected:
    // Each call gives another uuid, so a test that needs distinct ids asks again rather than
    // building one.
    boost::uuids::uuid fresh() { return uuids.get_uuid(); }

    qmx::LockingUuidGenerator uuids;
    // gtest makes a new fixture for each TEST_F, so every test starts with an empty registry.
    ChannelMapping registry;
};

TEST_F(ChannelMappingTest, anAddedRecordIsFoundByIdAddressAndType)
{
    const auto id = fresh();
    ASSERT_TRUE(registry.add(ChannelMapping::Details(id, ConsumerChannelTypes::MARKET_DATA_CHANNEL,
                                                     std::string("tcp://host:7001"))));
    const auto by_id = registry.get_by_id(id);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->get_id(), id);
    EXPECT_EQ(by_id->get_type(), ConsumerChannelTypes::MARKET_DATA_CHANNEL);
    EXPECT_EQ(by_id->get_address(), "tcp://host:7001");
    // One record shared by the three indexes.
    EXPECT_EQ(registry.get_by_address("tcp://host:7001"), by_id);
    // The set holds shared pointers and compares them by pointer, so this proves it is the very
    // record found by id, not an equal copy.
    EXPECT_EQ(registry.get_by_type(ConsumerChannelTypes::MARKET_DATA_CHANNEL), std::set<ChannelMapping::DetailsPtr>{by_id});
    EXPECT_TRUE(registry.get_by_type(ConsumerChannelTypes::CONTROL_CHANNEL).empty());
    EXPECT_FALSE(registry.get_by_address("tcp://host:7002"));
    // An id that was never added finds nothing.
    EXPECT_FALSE(registry.get_by_id(fresh()));
}

TEST_F(ChannelMappingTest, aRefusedAddLeavesEveryIndexAsItWas)
{
    const auto first = fresh();
    ASSERT_TRUE(registry.add(ChannelMapping::Details(first, ConsumerChannelTypes::RECOVERY_CHANNEL, std::string("A"))));
    const auto record = registry.get_by_id(first);

    // Same uuid, new address and type: the new address and type must not keep the refused record.
    EXPECT_FALSE(registry.add(ChannelMapping::Details(first, ConsumerChannelTypes::MARKET_DATA_CHANNEL, std::string("B"))));
    // The refused add keeps the pointer stored earlier, not a new object.
    EXPECT_EQ(registry.get_by_id(first), record);
    EXPECT_FALSE(registry.get_by_address("B"));
    EXPECT_TRUE(registry.get_by_type(ConsumerChannelTypes::MARKET_DATA_CHANNEL).empty());

    // New uuid, address taken: nothing of it stays.
    const auto second = fresh();
    // Address "A" still belongs to the first record, so this add is refused even though its uuid
    // is new.
    EXPECT_FALSE(registry.add(ChannelMapping::Details(second, ConsumerChannelTypes::RECOVERY_CHANNEL, std::string("A"))));
    EXPECT_FALSE(registry.get_by_id(second));
    EXPECT_EQ(registry.get_by_address("A"), record);
    // Still one recovery record: the refused add left nothing in the type index.
    EXPECT_EQ(registry.get_by_type(ConsumerChannelTypes::RECOVERY_CHANNEL).size(), 1u);

    // Records without an address never clash on it.
    EXPECT_TRUE(registry.add(ChannelMapping::Details(fresh(), ConsumerChannelTypes::RECOVERY_CHANNEL, boost::none)));
    EXPECT_TRUE(registry.add(ChannelMapping::Details(fresh(), ConsumerChannelTypes::RECOVERY_CHANNEL, boost::none)));
    // Three in all: the record at "A" and the two records without an address.
    EXPECT_EQ(registry.get_by_type(ConsumerChannelTypes::RECOVERY_CHANNEL).size(), 3u);
}

TEST_F(ChannelMappingTest, updateReplacesTheRecordAndOldReadersKeepTheirCopy)
{
    const auto id = fresh();
    ASSERT_TRUE(registry.add(ChannelMapping::Details(id, ConsumerChannelTypes::CONTROL_CHANNEL, boost::none)));
    const auto before = registry.get_by_id(id);

    // The new Details carries the same id; update finds the record by its first argument.
    ASSERT_TRUE(registry.update(id, ChannelMapping::Details(id, ConsumerChannelTypes::CONTROL_CHANNEL, std::string("tcp://c:1"))));
    const auto after = registry.get_by_id(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->get_address(), "tcp://c:1");
    EXPECT_EQ(registry.get_by_address("tcp://c:1"), after);
    EXPECT_EQ(registry.get_by_type(ConsumerChannelTypes::CONTROL_CHANNEL), std::set<ChannelMapping::DetailsPtr>{after});
    // `before` is the object taken before the update, and it still shows no address.
    EXPECT_FALSE(before->has_address());
    // Without an address, get_address gives the text "<No Address>", not an empty string.
    EXPECT_EQ(before->get_address(), "<No Address>");

    ASSERT_TRUE(registry.update(id, ChannelMapping::Details(id, ConsumerChannelTypes::CONTROL_CHANNEL, std::string("tcp://c:2"))));
    EXPECT_FALSE(registry.get_by_address("tcp://c:1"));
}

TEST_F(ChannelMappingTest, updateOfAnUnknownIdAddsNothingAndAFailedAddDropsTheOldRecord)
{
    const auto unknown = fresh();
    // Unlike add, update never creates a record for an id it does not know.
    EXPECT_FALSE(registry.update(unknown, ChannelMapping::Details(unknown, ConsumerChannelTypes::CONTROL_CHANNEL, boost::none)));
    EXPECT_FALSE(registry.get_by_id(unknown));
    EXPECT_TRUE(registry.get_by_type(ConsumerChannelTypes::CONTROL_CHANNEL).empty());

    const auto holder = fresh();
    const auto mover = fresh();
    ASSERT_TRUE(registry.add(ChannelMapping::Details(holder, ConsumerChannelTypes::MARKET_DATA_CHANNEL, std::string("P"))));
    ASSERT_TRUE(registry.add(ChannelMapping::Details(mover, ConsumerChannelTypes::MARKET_DATA_CHANNEL, std::string("Q"))));
    // Address "P" belongs to holder, so the move fails, and mover is gone from both its id and its
    // old address "Q".
    EXPECT_FALSE(registry.update(mover, ChannelMapping::Details(mover, ConsumerChannelTypes::MARKET_DATA_CHANNEL, std::string("P"))));
    EXPECT_FALSE(registry.get_by_id(mover));
    EXPECT_FALSE(registry.get_by_address("Q"));
    EXPECT_EQ(registry.get_by_address("P")->get_id(), holder);
}

TEST_F(ChannelMappingTest, removeTakesTheRecordOutOfEveryIndex)
{
    const auto id = fresh();
    // remove on an empty registry fails without side effects.
    EXPECT_FALSE(registry.remove(id));
    ASSERT_TRUE(registry.add(ChannelMapping::Details(id, ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, std::string("S"))));
    EXPECT_TRUE(registry.remove(id));
    EXPECT_FALSE(registry.get_by_id(id));
    EXPECT_FALSE(registry.get_by_address("S"));
    EXPECT_TRUE(registry.get_by_type(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL).empty());
    // A second remove of the same id fails, since no index holds it.
    EXPECT_FALSE(registry.remove(id));
    // The address is free again.
    EXPECT_TRUE(registry.add(ChannelMapping::Details(fresh(), ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, std::string("S"))));
}

TEST(ChannelMappingDetails, describesTheTypeAndAddress)
{
    struct Case {
        // A raw int, so that a number outside the named channels can be cast in.
        int type;
        boost::optional<std::string> address;
        std::string description;
    };
    // Types 0 to 3 give the four channel names, and 7 gives "Unknown Channel". " (Address: ...)"
    // is added only when an address is present.
    const std::vector<Case> cases = {
        {0, boost::none, "Control Channel"},
        {1, std::string("tcp://r:1"), "Recovery Channel (Address: tcp://r:1)"},
        {2, boost::none, "Out of Band Snapshot Channel"},
        {3, boost::none, "Market Data Channel"},
        {7, std::string("A"), "Unknown Channel (Address: A)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const ChannelMapping::Details details(boost::uuids::uuid{}, static_cast<Channel>(c.type), c.address);
        EXPECT_EQ(details.get_description(), c.description);
        // A copy is equal in all but its lock.
        const ChannelMapping::Details copy(details);
        EXPECT_EQ(copy.get_description(), c.description);
        EXPECT_EQ(copy.get_address(), c.address ? *c.address : "<No Address>");
    }
}

} // namespace
