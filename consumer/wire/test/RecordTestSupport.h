#pragma once

// The field map and the encoded messages that tests of data records build their records from;
// the channel tests use them for the records their channels decode.

#include "MD_FieldMap.h"
#include "MD_mInt.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace record_test {

constexpr MD::MD_Message::FieldID PRICE = 22;

// The fields the records' messages use, so the topic fields of an image can be written.
inline void load_field_map()
{
    char path[] = "/tmp/xsub-channel-field-map-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "TOPIC_NUMBER 4 INT\n"
                           "TOPIC_PART2 13129 STRING\n"
                           "ISO_CODE 17 STRING\n"
                           "VENDOR_SYMBOL 1010 STRING\n"
                           "PRICE 22 DOUBLE\n";
    MD::MD_FieldMap::reload_text(path);
    unlink(path);
}

// The encoded bytes of a market-data message holding one price.
inline std::string encoded(double price)
{
    MD::mInt message{MD::MD_Message::Allocator()};
    EXPECT_TRUE(message.addDouble(PRICE, price));
    return std::string(reinterpret_cast<const char*>(message.getBinary()), message.getSize());
}

} // namespace record_test
