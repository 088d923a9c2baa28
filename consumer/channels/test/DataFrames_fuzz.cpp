// Fuzz target: arbitrary bytes become a multipart (FuzzFrames.h) that is read as the data
// channels read their frames into data records: as a live update and as a snapshot image on a
// publisher port (the Worker), as an image on the out-of-band snapshot channel, and as a
// recovery update. Beyond "no crash", the target aborts when
//   - a record's market-data message is not the frame's bytes decoded, or the protocol-version-1
//     topic fields set on it differ from the four field updates done by hand from the topic as
//     the topic's own rules split it (number, part 2, part 4, part 3, in that order);
//   - an image does not reach the Worker that the live updates of its topic reach.
#include "private/ChannelFrames.h"
#include "private/Message.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"

#include "FuzzFrames.h"
#include "MD_FieldMap.h"
#include "MD_Message.h"

#include "tickwire_test_log.h"

#include <zmq_addon.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <streambuf>
#include <string_view>

using namespace Korvane::Datafeed;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Swallows the message library's reports of refused values, which go to standard error.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

// The consumer's own field map, as a session downloads it: the topic fields are INT and STRING.
bool set_up()
{
    tickwire_test::discard_log_lines();
    // Never destroyed: standard error is flushed after every static is gone.
    std::cerr.rdbuf(new NullBuffer);
    MD::MD_FieldMap::reload_text(TICKWIRE_SOURCE_DIR "/etc/field_map.txt");
    return true;
}

const bool ready = set_up();

// Decoding with a pool of the target's own, as each channel has.
const MD::MD_Message::Allocator& pools()
{
    static const MD::MD_Message::Allocator allocator;
    return allocator;
}

struct Split {
    bool ok = false;
    bool number_known = false; // false: the number text is left to the implementation
    int number = 0;
    std::string part2;
    std::string part3;
    std::string part4;
};

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The topic rules, written out here from their description rather than taken from the
// consumer: text up to the first NUL; the number before the first "|" (after a "." in front of
// it when the topic does not start with a digit); then three parts between bars, the last one
// running to the next bar or the end. A number text is known here only when it is white
// space, at most one sign and at most nine significant digits.
Split split(const std::string& topic)
{
    Split out;
    const std::string_view text(topic.c_str());
    const size_t bar1 = text.find('|');
    if (bar1 == std::string_view::npos)
        return out;
    size_t begin = 0;
    if (!is_digit(text.front())) {
        const size_t dot = text.find('.');
        if (dot != std::string_view::npos && dot < bar1)
            begin = dot + 1;
    }
    std::string_view number = text.substr(begin, bar1 - begin);
    while (!number.empty() && is_space(number.front()))
        number.remove_prefix(1);
    bool negative = false;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (std::all_of(number.begin(), number.end(), is_digit)) {
        while (!number.empty() && number.front() == '0')
            number.remove_prefix(1);
        if (number.size() <= 9) {
            int64_t value = 0;
            for (char c : number)
                value = value * 10 + (c - '0');
            out.number = static_cast<int>(negative ? -value : value);
            out.number_known = true;
        }
    }
    const size_t bar2 = text.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos)
        return out;
    const size_t bar3 = text.find('|', bar2 + 1);
    if (bar3 == std::string_view::npos)
        return out;
    const size_t bar4 = text.find('|', bar3 + 1);
    out.part2 = text.substr(bar1 + 1, bar2 - bar1 - 1);
    out.part3 = text.substr(bar2 + 1, bar3 - bar2 - 1);
    out.part4 = text.substr(bar3 + 1, bar4 == std::string_view::npos ? std::string_view::npos : bar4 - bar3 - 1);
    out.ok = true;
    return out;
}

bool same_bytes(const MD::MD_Message& a, const MD::MD_Message& b)
{
    return a.getSize() == b.getSize() && std::memcmp(a.getBinary(), b.getBinary(), a.getSize()) == 0;
}

// One record as a channel fills it: topic, then the decoded frame, then (unless the channel is
// the recovery channel, which sets no topic fields) the topic fields of the header's version.
void check_record(std::string_view topic, const zmq::message_t& data, uint8_t version, bool topic_fields)
{
    Message record;
    record.assign_topic(topic.data(), topic.size());
    check(record.topic == topic);
    const bool decoded = record.assign_data(data, pools());
    std::unique_ptr<MD::MD_Message> by_hand =
        MD::MD_Message::createFromBytes(data.data<uint8_t>(), static_cast<uint32_t>(data.size()));
    check(decoded == (by_hand != nullptr));
    if (!decoded)
        return;
    check(same_bytes(*record.message, *by_hand));
    if (!topic_fields)
        return;

    const bool populated = record.populate_topic_fields(version);
    Split parts = split(record.topic);
    constexpr size_t max_length = std::numeric_limits<uint16_t>::max();
    const bool expected = version == 1 && parts.ok && parts.part2.size() <= max_length &&
                          parts.part3.size() <= max_length && parts.part4.size() <= max_length;
    check(populated == expected);
    if (!expected) {
        check(same_bytes(*record.message, *by_hand));
        return;
    }
    if (!parts.number_known) {
        // Text that is not a plain number is the converter's business; the split still has to
        // find the same parts.
        Split theirs;
        check(split_message_topic_pv1(record.topic, theirs.number, theirs.part2, theirs.part4, theirs.part3));
        check(theirs.part2 == parts.part2 && theirs.part3 == parts.part3 && theirs.part4 == parts.part4);
        parts.number = theirs.number;
    }
    const bool number_set = by_hand->updateInt(Message::FIELD_TOPIC_NUMBER, parts.number);
    const bool part2_set = by_hand->updateString(Message::FIELD_TOPIC_PART2, parts.part2);
    const bool part4_set = by_hand->updateString(Message::FIELD_VENDOR_SYMBOL, parts.part4);
    const bool part3_set = by_hand->updateString(Message::FIELD_ISO_CODE, parts.part3);
    check(same_bytes(*record.message, *by_hand));

    int number = 0;
    std::string text;
    if (number_set)
        check(record.message->getInt(Message::FIELD_TOPIC_NUMBER, number) && number == parts.number);
    if (part2_set)
        check(record.message->getString(Message::FIELD_TOPIC_PART2, text) && text == parts.part2);
    if (part4_set)
        check(record.message->getString(Message::FIELD_VENDOR_SYMBOL, text) && text == parts.part4);
    if (part3_set)
        check(record.message->getString(Message::FIELD_ISO_CODE, text) && text == parts.part3);
}

// The topic behind a 36-character id and its separator, as the image and recovery readers take
// it; empty when the frame is too short to hold one.
std::string_view behind_id(const zmq::message_t& frame)
{
    if (frame.size() <= ChannelFrames::ONE_TIME_TOPIC_SIZE)
        return {};
    return std::string_view(frame.data<char>(), frame.size()).substr(ChannelFrames::SNAPSHOT_TOPIC_OFFSET);
}

// An image's topic frame holds the one-time topic, a separator and the topic; the live updates
// of that topic carry it alone. Whatever the number of Workers, both go to the same one.
void check_worker_choice(const zmq::message_t& image_topic)
{
    if (image_topic.size() <= ChannelFrames::SNAPSHOT_TOPIC_OFFSET)
        return;
    const std::string_view topic = behind_id(image_topic);
    const zmq::message_t live(topic.data(), topic.size());
    for (size_t workers = 1; workers <= 16; ++workers) {
        const size_t chosen = Subscriber::worker_index(ServerMessages::SNAPSHOT_UPDATE, image_topic, workers);
        check(chosen < workers);
        check(chosen == Subscriber::worker_index(ServerMessages::STREAMING_UPDATE, live, workers));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)ready;
    zmq::multipart_t frames = fuzz_frames::decode(data, size);
    MsgHeader header;
    if (frames.size() < 2 || !ChannelFrames::read_header(frames[1], header))
        return 0;
    const zmq::message_t& topic = frames[0];
    const std::string_view topic_text(topic.data<char>(), topic.size());

    // A live update, [topic][header][data], and a recovery update, [id|topic][header][data].
    if (frames.size() >= 3) {
        check_record(topic_text, frames[2], header.version, true);
        if (topic.size() > ChannelFrames::ONE_TIME_TOPIC_SIZE)
            check_record(behind_id(topic), frames[2], header.version, false);
    }
    // An image, [id|topic][header][request id][id|topic][data]: the Worker names its record from
    // the subject, the out-of-band snapshot channel from the topic frame.
    if (frames.size() >= 5) {
        if (frames[3].size() > ChannelFrames::ONE_TIME_TOPIC_SIZE)
            check_record(behind_id(frames[3]), frames[4], header.version, true);
        if (topic.size() > ChannelFrames::ONE_TIME_TOPIC_SIZE)
            check_record(behind_id(topic), frames[4], header.version, true);
    }
    check_worker_choice(topic);
    return 0;
}
