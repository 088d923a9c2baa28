#include "message_priority_queue.h"

#include "phase1_sockets.h"
#include "replay_messages.h"

#include <MD_Message.h>
#include <vorn_log.h>

#include <string>

namespace replay {
namespace {

void send_outcome(zmq::socket_t& to_info, bool success)
{
    zmq::multipart_t outcome;
    const uint8_t result = success ? phase1_outcome::SUCCESS : phase1_outcome::FAILURE;
    outcome.addmem(&result, sizeof result);
    if (!success)
        outcome.addstr(phase1_outcome::MISSING_MESSAGES);
    (void)phase1::send_now(to_info, outcome);
}

// Only a to z change, whatever the process locale is.
void to_upper(std::string& text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
}

// What MD::MD_Message::createFromBytes refuses: no bytes, or a first byte that names no
// encoding.
bool names_encoding(const zmq::message_t& bytes)
{
    if (bytes.size() == 0)
        return false;
    const auto protocol = *bytes.data<uint8_t>();
    return protocol == MD::PROTOCOLS::ITERMAP || protocol == MD::PROTOCOLS::MINT ||
           protocol == MD::PROTOCOLS::MSGT;
}

} // namespace

MessagePriorityQueue::MessagePriorityQueue(unsigned size, Cache& processed_cache)
    : m_target_size(size), m_processed_cache(processed_cache)
{
}

MessagePriorityQueue::~MessagePriorityQueue() = default;

bool MessagePriorityQueue::add(zmq::multipart_t& msg, bool is_info)
{
    if (is_info) {
        unsigned size = 0;
        if (!QueueInfo::queue_size(msg, size))
            return false;
        if (current().info.empty()) {
            m_target_size = size;
            current().info = std::move(msg);
        } else if (next().info.empty()) {
            next().info = std::move(msg);
        } else {
            msg.clear();
            return false; // a third batch: never sent ahead of its release
        }
        return true;
    }
    size_t lines = 0;
    if (!MessageFiltered::lines(msg, lines)) {
        msg.clear();
        return false;
    }
    // The batch of the message, named by its first line.
    unsigned first = 0;
    uint32_t number = m_number;
    if (!MessageFiltered::line_index(msg, 0, first, &number) ||
        (number != m_number && number != m_number + 1)) {
        msg.clear();
        return false;
    }
    Batch& batch = number == m_number ? current() : next();
    uint32_t target = m_target_size;
    if (&batch == &next() && !batch.info.empty()) {
        unsigned size = 0;
        (void)QueueInfo::queue_size(batch.info, size);
        target = size;
    }
    if (batch.slots.size() < target)
        batch.slots.resize(target);
    const auto message = static_cast<uint32_t>(batch.data.size());
    // Every line is checked before the message is kept; a refused message leaves no slot.
    const auto refuse = [&](size_t marked) {
        for (size_t line = 0; line < marked; ++line) {
            unsigned index = 0;
            (void)MessageFiltered::line_index(msg, line, index);
            batch.slots[index] = Slot{};
        }
        msg.clear();
        return false;
    };
    for (size_t line = 0; line < lines; ++line) {
        unsigned index = 0;
        uint32_t line_number = m_number;
        if (!MessageFiltered::line_index(msg, line, index, &line_number) ||
            line_number != number || index >= target)
            return refuse(line);
        if (batch.slots[index].message != NONE) {
            VORN_ERROR("Failure to add msg " << index << " to message queue -- already exists!");
            return refuse(line);
        }
        batch.slots[index] = Slot{message, static_cast<uint32_t>(line)};
    }
    batch.data.push_back(std::move(msg));
    batch.held += lines;
    return true;
}

bool MessagePriorityQueue::is_full() const
{
    return current().info.size() == QueueInfo::COUNT && current().held == m_target_size;
}

bool MessagePriorityQueue::send(zmq::socket_t& to_info)
{
    const uint32_t target = m_target_size;
    Batch& batch = current();
    // Every message of the batch is checked before any is cached, so that a failed batch
    // leaves the cache as it was.
    for (uint32_t index = 0; index < target; ++index) {
        if (index >= batch.slots.size() || batch.slots[index].message == NONE) {
            VORN_ERROR("Attempting to cache current batch of " << target
                                                               << ", but missing message "
                                                               << index);
            send_outcome(to_info, false);
            return false;
        }
    }
    // The Filters have built and checked every message already: caching one is a copy of
    // its bytes, so that one collector keeps up with many Filters.
    const std::string* last_topic = nullptr;
    Cache::mapped_type* last_entry = nullptr;
    std::string topic;
    for (uint32_t index = 0; index < target; ++index) {
        const Slot slot = batch.slots[index];
        const zmq::multipart_t& msg = batch.data[slot.message];
        const size_t first = slot.line * MessageFiltered::LINE_FRAMES;
        const zmq::message_t& bytes = msg[first + MessageFiltered::MD_MSG];
        if (!names_encoding(bytes)) {
            // Only our own Filters send here, always in the mInt encoding.
            VORN_ERROR("Unable to rebuild message " << index << " of the current batch");
            continue;
        }
        const zmq::message_t& subject = msg[first + MessageFiltered::SUBJECT];
        topic.assign(subject.data<char>(), subject.size());
        // The Filters send topics upper-cased; this keeps the cache's rule for any sender.
        to_upper(topic);
        if (last_entry == nullptr || topic != *last_topic) {
            const auto entry = m_processed_cache.try_emplace(topic).first;
            last_entry = &entry->second;
            last_topic = &entry->first;
        }
        last_entry->append(bytes.data(), bytes.size());
    }
    bool last = false;
    if (batch.info.size() == QueueInfo::COUNT && QueueInfo::is_last(batch.info, last) && last)
        send_outcome(to_info, true);
    batch.clear();
    m_current ^= 1;
    ++m_number;
    unsigned size = 0;
    if (QueueInfo::queue_size(current().info, size))
        m_target_size = size;
    return true;
}

void MessagePriorityQueue::Batch::clear()
{
    for (const zmq::multipart_t& msg : data) {
        size_t lines = 0;
        (void)MessageFiltered::lines(msg, lines);
        for (size_t line = 0; line < lines; ++line) {
            unsigned index = 0;
            (void)MessageFiltered::line_index(msg, line, index);
            slots[index] = Slot{};
        }
    }
    data.clear();
    held = 0;
    info.clear();
}

bool MessagePriorityQueue::set_size(const zmq::multipart_t& info)
{
    unsigned size = 0;
    if (!QueueInfo::queue_size(info, size))
        return false;
    m_target_size = size;
    return true;
}

void MessagePriorityQueue::set_size(unsigned size)
{
    m_target_size = size;
}

void MessagePriorityQueue::reset(unsigned size)
{
    m_batches[0].clear();
    m_batches[1].clear();
    m_target_size = size;
}

} // namespace replay
