// Messages between the replay server's threads: ZeroMQ multipart messages whose frame 0 is a
// one-byte kind. Sender and receiver are threads of one process, so integers travel as their
// in-memory bytes (native byte order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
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

// Where a line was read: the data file as found and the line's number in it, from 1. No file
// and line 0 when not known.
struct LineOrigin {
    std::string_view file;
    uint64_t line = 0;
};

// One data line, or a run of consecutive data lines, File thread to a Filter thread. Lines
// travel in runs because a message per line costs the pipeline more in hand-over and wake-ups
// than converting the line does. A run's JSON frame holds its lines back to back and its INDEX
// frame the first line's index, the number of its batch, where the first line was read (its
// line number, 8 bytes, and the size of the data file's path), every line's size (4 bytes
// each) and last the data file's path, so that the one-line form stays as it is and a line is
// never split at a guessed separator. The batch number lets lines of the next batch be told
// apart from those of the current one; the file and line name a line that does not convert.
struct MessageRaw : ProcessMessage {
    enum Frame : size_t { HEADER = 0, JSON = 1, INDEX = 2, COUNT = 3 };

    // index: the line's position within its batch, from 0 (4 bytes).
    MessageRaw(const std::string& json, const unsigned index);
    // A run: lines holds sizes.size() lines back to back, the first at position index of the
    // batch numbered batch.
    MessageRaw(const std::string& lines, const std::vector<uint32_t>& sizes, const unsigned index,
               uint32_t batch);
    // The same over a frame that holds the lines, which may carry white space between them
    // (a line's size then reaches up to the next line, and the Filter trims it), and an INDEX
    // frame of positions_size() bytes that write_positions() wrote.
    MessageRaw(zmq::message_t lines, zmq::message_t positions);
    static constexpr size_t POSITIONS_HEAD = 5 * sizeof(uint32_t);
    static size_t positions_size(size_t lines, size_t file_size = 0)
    {
        return POSITIONS_HEAD + lines * sizeof(uint32_t) + file_size;
    }
    // origin.file must be as long as positions_size() was told.
    static void write_positions(char* to, const std::vector<uint32_t>& sizes,
                                const unsigned index, uint32_t batch, LineOrigin origin = {});

    // The first index, the batch and the line sizes of a run, from its INDEX frame, and where
    // its first line was read when origin is given (its file a view into msg); false for the
    // one-line form or sizes that do not add up to the JSON frame.
    static bool run(const zmq::multipart_t& msg, uint32_t& first, uint32_t& batch,
                    std::vector<uint32_t>& sizes, LineOrigin* origin = nullptr);
};

// The converted lines, a Filter thread to the File Market Data thread, in one of two forms.
// Lines one by one: after the header, the frames SUBJECT, MD_MSG and INDEX of each line in
// turn (COUNT frames for one line, 1 + 3 * n for n lines). A run as the Filters send it: after
// the header a RUN frame and a BYTES frame (RUN_COUNT frames in all), so that the collector,
// the one thread every line passes through, receives and frees two frames per run instead of
// three per line, looks each topic up once per run, and keeps the run's messages where the
// Filter wrote them instead of copying them. RUN holds, integers as 4-byte native ones: the
// first line's index, the batch's number, the number of lines and of distinct topics; each
// topic's size; each line's topic (its place among the topics) and message size; the topics'
// texts back to back. BYTES holds a word of BYTES_HEAD bytes that only take_bytes() reads,
// then the lines' messages back to back, where the Filter wrote them: the cache keeps them
// there (take_bytes).
struct MessageFiltered : ProcessMessage {
    enum Frame : size_t { HEADER = 0, SUBJECT = 1, MD_MSG = 2, INDEX = 3, COUNT = 4 };
    // Frames per converted line.
    static constexpr size_t LINE_FRAMES = COUNT - SUBJECT;
    // The packed form.
    static constexpr size_t RUN = 1;
    static constexpr size_t BYTES = 2;
    static constexpr size_t RUN_COUNT = 3;
    static constexpr size_t BYTES_HEAD = 16;

    // A packed run, read in place: valid while its message lives and is not changed.
    struct Run {
        uint32_t first = 0;
        uint32_t batch = 0;
        uint32_t lines = 0;
        uint32_t topics = 0;

        uint32_t topic_size(uint32_t topic) const { return word(m_topic_sizes, topic); }
        uint32_t line_topic(uint32_t line) const { return word(m_line_table, 2 * line); }
        uint32_t line_size(uint32_t line) const { return word(m_line_table, 2 * line + 1); }
        // The topics' texts back to back.
        const char* topic_texts() const { return m_topic_texts; }
        // The messages back to back.
        const char* messages() const { return m_messages; }

    private:
        friend struct MessageFiltered;
        // Read for every line of every run by the one collecting thread: kept inline.
        static uint32_t word(const char* table, size_t at)
        {
            uint32_t value = 0;
            std::memcpy(&value, table + at * sizeof value, sizeof value);
            return value;
        }

        const char* m_topic_sizes = nullptr;
        const char* m_line_table = nullptr;
        const char* m_topic_texts = nullptr;
        const char* m_messages = nullptr;
    };

    // A BYTES frame of the messages at data, size bytes, which lie in block, BYTES_HEAD bytes
    // after room that the frame takes for its head word: the frame holds block until it is
    // closed. Nothing is copied; block must stay unchanged from data - BYTES_HEAD to data +
    // size while a frame or a holder from take_bytes() refers to it. Made last, once the
    // whole run is written: the reader of the run takes it over from that point.
    static zmq::message_t bytes_frame(std::shared_ptr<char> block, char* data, size_t size);
    // The storage of a packed run's messages, pointing at the first message, held for as long
    // as the result is. Null unless msg is a packed run whose BYTES frame bytes_frame() made.
    static std::shared_ptr<const char> take_bytes(const zmq::multipart_t& msg);
    // The same for a msg that run() has read into run already, without reading it again.
    static std::shared_ptr<const char> take_bytes(const zmq::multipart_t& msg, const Run& run);

    // Reads a packed run; false unless msg has RUN_COUNT frames, a frame 0 of MSG_FILTERED, a
    // RUN frame whose sizes add up to its own, with at least one line, no line without message
    // bytes and no line naming a topic the run lacks, and a BYTES frame of the messages' size.
    static bool run(const zmq::multipart_t& msg, Run& out);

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

    // Converts the lines of a MessageRaw and appends them to this message, which holds its
    // header frame only. One line becomes the frames SUBJECT (the topic as built), MD_MSG (the
    // mInt message, its storage taken from alloc) and INDEX, moved over from msg_raw; a run
    // becomes one RUN frame. False after an ERROR line when msg_raw is
    // not a MessageRaw or one of its lines does not convert; this message is then left as it
    // was. Safe on several threads at once, each with its own allocator.
    bool from_raw(zmq::multipart_t& msg_raw, MD::MD_Message::Allocator& alloc);

private:
    // Parses the line and builds its topic and fields into msg.
    static bool convert_json(const std::string& json_str, std::unique_ptr<MD::MD_Message>& msg,
                             std::string& topic);
    // The same over a line that need not be a string of its own: it is copied once, into the
    // buffer it is parsed in. A line of a run, json within the run's lines from run_start on,
    // whose first line run_origin places, is named by its file and line when it does not
    // convert.
    static bool convert_text(std::string_view json, std::unique_ptr<MD::MD_Message>& msg,
                             std::string& topic, const LineOrigin* run_origin = nullptr,
                             const char* run_start = nullptr);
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
