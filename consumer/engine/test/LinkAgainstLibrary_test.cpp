// An application's view of libtickwire: this program includes only the public headers and links
// only the shared library, and builds, reads and prints a market-data message through the
// exported classes, as a data callback does with a delivered one.

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "MD_MsgPrinter.h"

#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

// Stands in for the application's data callback: reads the fields it knows.
void read_message(const std::string& topic, MD::MD_Message& message, void* closure)
{
    auto* out = static_cast<std::string*>(closure);
    int number = 0;
    std::string symbol;
    int64_t genesis = 0;
    if (message.getInt(4, number) && message.getString(1010, symbol) && message.getInt64(1409, genesis))
        *out = topic + " " + std::to_string(number) + " " + symbol + " " + std::to_string(genesis);
}

} // namespace

TEST(LinkAgainstLibrary, applicationBuildsReadsAndPrintsAMessageThroughTheSharedLibrary)
{
    // The field map that names and types the fields, as the application's etc/ holds it.
    tickwire_test::TempDir dir;
    MD::MD_FieldMap::reload_text(dir.write("fields.txt", "TOPIC_NUMBER 4 INT\n"
                                                         "VENDOR_SYMBOL 1010 STRING\n"
                                                         "MSG_GENESIS 1409 INT64\n"));
    std::unique_ptr<MD::MD_Message> built = MD::MD_Message::createFromPB(81);
    ASSERT_NE(nullptr, built);
    ASSERT_TRUE(built->addInt(4, 7));
    ASSERT_TRUE(built->addString(1010, std::string("ABC")));
    ASSERT_TRUE(built->addInt64(1409, 1234567890123LL));
    ASSERT_TRUE(built->updateInt64(1409, 42));

    // Decoded from its bytes, as a delivered message is.
    std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromBytes(built->getBinary(), built->getSize());
    ASSERT_NE(nullptr, message);

    Korvane::Datafeed::FEConsumer::DataCallback callback = &read_message;
    std::string seen;
    callback("A|B|", *message, &seen);
    EXPECT_EQ("A|B| 7 ABC 42", seen);

    std::ostringstream printed;
    printed << *message;
    EXPECT_NE(std::string::npos, printed.str().find("ABC"));
}

TEST(LinkAgainstLibrary, applicationBuildsAConsumerFromItsOptions)
{
    // The consumer reads ./etc/tickwire.cfg: run where no stray one lies.
    tickwire_test::TempDir dir;
    char previous[4096];
    ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    {
        Korvane::Datafeed::FEConsumerOptions options;
        options.set_worker_count(1);
        Korvane::Datafeed::FEConsumer consumer(options);
        EXPECT_EQ(30u, consumer.timeout_sec());
        EXPECT_EQ(Korvane::Datafeed::Error::NoError, consumer.stop());
    }
    EXPECT_EQ(0, chdir(previous));
}
