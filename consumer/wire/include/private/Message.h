#pragma once

// The record that carries one received market-data message from the channel that received it,
// through the queues, to the thread that hands it to the application's data callback. It owns
// its decoded message; destroying the record gives the message's storage back to the pools it
// came from, so records are cheap to make and drop at message rates. Records move, never copy.

#include "MD_Message.h"
#include "tickwire/MessageTopic.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zmq {
class message_t;
}

namespace Korvane::Datafeed {

class Message {
public:
    // Fields that populate_topic_fields writes.
    static constexpr MD::MD_Message::FieldID FIELD_TOPIC_NUMBER = 4;
    static constexpr MD::MD_Message::FieldID FIELD_TOPIC_PART2 = 13129;
    static constexpr MD::MD_Message::FieldID FIELD_ISO_CODE = 17;
    static constexpr MD::MD_Message::FieldID FIELD_VENDOR_SYMBOL = 1010;
    // The send time that the Workers write into live updates.
    static constexpr MD::MD_Message::FieldID FIELD_MSG_GENESIS = 1409;

    // One ERROR naming every field above that the field map does not define with the type the
    // consumer writes it in; once per process, as the map is the process's.
    static void report_field_map_gap();
    // Whether the field map defines MSG_GENESIS with the type the Workers stamp it in.
    static bool genesis_writable();

    Message() = default;
    ~Message() = default;

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // A record is made on a channel's thread and dropped on the application's, once per message
    // of the stream: records come from a free list that each thread keeps without a lock and
    // that the threads balance through a shared one, rather than from the heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    // Records kept for reuse by the shared list (not those the threads keep).
    static size_t pooled_count();

    // The topic := the frame's bytes / `length` bytes at `text` (the channels drop the request
    // id in front of snapshot and recovery topics this way).
    void assign_topic(const zmq::message_t& frame);
    void assign_topic(const char* text, size_t length);

    // Decodes the frame with storage from the allocator's pools. The result replaces the held
    // message, which is destroyed either way; false when the frame names no known encoding
    // (the record then holds none).
    bool assign_data(const zmq::message_t& frame, const MD::MD_Message::Allocator& allocator);

    // Protocol version 1 only: writes the topic's number and parts into the held message
    // (fields 4, 13129, 1010 and 17, replacing any value they had). False, changing nothing,
    // for another version, a topic that does not split, a part too long for a field, or a
    // record without a message.
    // A field the field map does not define is left out; that is reported once per process.
    bool populate_topic_fields(uint8_t version);

    std::string topic;
    int64_t server_time = 0;  // ns since the epoch, from the server's header; 0 when none
    int64_t receive_time = 0; // ns since the epoch, when the consumer received it; 0 when none
    std::unique_ptr<MD::MD_Message> message;
};

} // namespace Korvane::Datafeed
