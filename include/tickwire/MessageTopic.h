#pragma once

// Topics of protocol version 1: a number and three parts, each of the four followed by "|",
// as in "123|EQ|US|IBM|" (product code, security type, ISO code and vendor symbol in recorded
// data). Servers of that version do not repeat these parts inside the market-data message.

#include "tickwire/Export.h"

#include <string>

namespace Korvane::Datafeed {

// Splits a protocol-version-1 topic; only the text before a NUL byte counts. The number is read
// from the start of the topic to the first "|", or from after a "." in front of the first "|"
// when the topic does not start with a digit ("X.42|..." gives 42); white space, one sign, white
// space and the decimal digits that follow count, anything after them is ignored, no digits
// give 0.
// Needs three "|": false without them, the outputs that were read before the failure being
// written. The fourth part runs to a fourth "|" or to the end; anything after is ignored.
// Note that part 4 comes before part 3 in the argument list.
TICKWIRE_EXPORT bool split_message_topic_pv1(const std::string& topic, int& number, std::string& part2,
                                             std::string& part4, std::string& part3);

} // namespace Korvane::Datafeed
