// Messages between the replay server's threads: ZeroMQ multipart messages whose frame 0 is a
// one-byte kind. Sender and receiver are threads of one process, so integers travel as their
// in-memory bytes (native byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <MD_Message.h>
#include <zmq_addon.hpp>

namespace replay {

namespace message {
// Separates the topics of a topic list inside an internal message.
inline const std::string TOPIC_LIST_DELIM = ",";
// Index of the kind frame without and with a leading routing frame.
constexpr size_t HEADER = 0;
constexpr size_t ROUTER_HEADER = 1;
} // namespace message

struct ReplayMessage {
    // Empty, for receiving into.
    ReplayMessage() = default;
    // Holds the kind as frame 0.
    explicit ReplayMessage(uint8_t header);

    size_t msg_frames() const { return m_message.size(); }
    zmq::multipart_t& message() { return m_message; }
    const zmq::multipart_t& message() const { return m_message; }

    // Sends every frame as one message and empties this one. A message without frames is not
    // sent. False when it was not sent (a would-block under ZMQ_DONTWAIT); other failures throw
    // zmq::error_t.
    bool send_message(zmq::socket_t& socket, int flags);

    zmq::multipart_t m_message;
};

// Phase 1: the File thread, the Filter threads and the File Market Data thread.
struct ProcessMessage : ReplayMessage {
    static constexpr uint8_t MSG_RAW = 1;
    static constexpr uint8_t MSG_FILTERED = 2;
    static constexpr uint8_t QUEUE_INFO = 3;

    using ReplayMessage::ReplayMessage;
};

// Phase 2: the publishers and the control thread.
struct StreamMessage : ReplayMessage {
    static constexpr uint8_t SUBSCRIBE_COMPLETE = 1;
    static constexpr uint8_t SUBSCRIBE_TOPICS = 2;

    using ReplayMessage::ReplayMessage;
};

// One data line, or a run of consecutive data lines, File thread to a Filter thread. Lines
// travel in runs because a message per line costs the pipeline more in hand-over and wake-ups
// than converting the line does. A run's JSON frame holds its lines back to back and its INDEX
// frame the first line's index, the number of its batch and every line's size (4 bytes each),
// so that the one-line form stays as it is and a line is never split at a guessed separator.
// The batch number lets lines of the next batch be told apart from those of the current one.
struct MessageRaw : ProcessMessage {
    enum Frame : size_t { HEADER = 0, JSON = 1, INDEX = 2, COUNT = 3 };

    // index: the line's position within its batch, from 0 (4 bytes).
    MessageRaw(const std::string& json, const unsigned index);
    // A run: lines holds sizes.size() lines back to back, the first at position index of the
    // batch numbered batch.
    MessageRaw(const std::string& lines, const std::vector<uint32_t>& sizes, const unsigned index,
               uint32_t batch);

    // The first index, the batch and the line sizes of a run, from its INDEX frame; false for
    // the one-line form or sizes that do not add up to the JSON frame.
    static bool run(const zmq::multipart_t& msg, uint32_t& first, uint32_t& batch,
                    std::vector<uint32_t>& sizes);
};

// The converted lines of a run, a Filter thread to the File Market Data thread: after the
// header, the frames SUBJECT, MD_MSG and INDEX of each line in turn (COUNT frames for one
// line, 1 + 3 * n for n lines).
struct MessageFiltered : ProcessMessage {
    enum Frame : size_t { HEADER = 0, SUBJECT = 1, MD_MSG = 2, INDEX = 3, COUNT = 4 };
    // Frames per converted line.
    static constexpr size_t LINE_FRAMES = COUNT - SUBJECT;

    // Frame 0 only; the conversion appends the rest.
    MessageFiltered();

    // The INDEX frame; false unless msg has COUNT frames and that frame is 4 bytes wide.
    static bool index(const zmq::multipart_t& msg, unsigned& index);
    // The number of lines msg carries; false unless it has 1 + 3 * n frames, n at least 1.
    static bool lines(const zmq::multipart_t& msg, size_t& count);
    // The index of line `line` of msg (its frame SUBJECT + 3 * line + 2); false unless that
    // frame exists and is 4 bytes wide, or 8 when it is followed by the batch number, which
    // then goes to batch (else batch is left alone).
    static bool line_index(const zmq::multipart_t& msg, size_t line, unsigned& index,
                           uint32_t* batch = nullptr);

    // Converts the lines of a MessageRaw, each into the frames SUBJECT (the topic as built),
    // MD_MSG (the mInt message, its storage taken from alloc) and INDEX (its position in the
    // batch, and for a run the batch number), appended to this message, which holds its header frame only; for one line INDEX
    // is moved over from msg_raw. False after an ERROR line when msg_raw is not a MessageRaw
    // or one of its lines does not convert; this message is then left as it was. Safe on
    // several threads at once, each with its own allocator.
    bool from_raw(zmq::multipart_t& msg_raw, MD::MD_Message::Allocator& alloc);

private:
    // Parses the line and builds its topic and fields into msg.
    static bool convert_json(const std::string& json_str, std::unique_ptr<MD::MD_Message>& msg,
                             std::string& topic);
};

// The size of a batch just sent and whether the input ends with it, File thread to the File
// Market Data thread.
struct QueueInfo : ProcessMessage {
    enum Frame : size_t { HEADER = 0, SIZE = 1, IS_LAST = 2, COUNT = 3 };

    QueueInfo() = default;
    QueueInfo(const unsigned size, bool is_last);

    // False unless msg has COUNT frames and the frame read has its width (4 bytes, 1 byte).
    static bool queue_size(const zmq::multipart_t& msg, unsigned& size);
    static bool is_last(const zmq::multipart_t& msg, bool& last);
};

} // namespace replay
