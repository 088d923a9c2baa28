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
bool names_encoding(const char* bytes, size_t size)
{
    if (size == 0)
        return false;
    const auto protocol = static_cast<uint8_t>(bytes[0]);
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
        for (uint32_t later = 0; later < BATCHES; ++later) {
            Batch& batch = ahead(later);
            if (!batch.info.empty())
                continue;
            if (later == 0)
                m_target_size = size;
            batch.info = std::move(msg);
            return true;
        }
        msg.clear();
        return false; // a batch beyond those held: never sent ahead of its release
    }
    MessageFiltered::Run run;
    const bool packed = MessageFiltered::run(msg, run);
    // The batch of the message, named by its first line.
    unsigned first = 0;
    uint32_t number = m_number;
    if (packed)
        number = run.batch;
    else if (!MessageFiltered::line_index(msg, 0, first, &number)) {
        msg.clear();
        return false;
    }
    // Unsigned, so a number below the current batch's is beyond them too.
    const uint32_t later = number - m_number;
    if (later >= BATCHES) {
        msg.clear();
        return false;
    }
    Batch& batch = ahead(later);
    const uint32_t target = target_of(batch);
    if (batch.slots.size() < target)
        batch.slots.resize(target);
    return packed ? add_run(msg, run, batch, target) : add_lines(msg, batch, number, target);
}

uint32_t MessagePriorityQueue::target_of(Batch& batch)
{
    if (&batch != &current() && !batch.info.empty()) {
        unsigned size = 0;
        (void)QueueInfo::queue_size(batch.info, size);
        return size;
    }
    return m_target_size;
}

bool MessagePriorityQueue::add_lines(zmq::multipart_t& msg, Batch& batch, uint32_t number,
                                     uint32_t target)
{
    size_t lines = 0;
    if (!MessageFiltered::lines(msg, lines)) {
        msg.clear();
        return false;
    }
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
        batch.slots[index] = Slot{message, static_cast<uint32_t>(line), 0, 0};
    }
    batch.data.push_back(Held{std::move(msg), false, 0, 0});
    batch.held += lines;
    return true;
}

bool MessagePriorityQueue::add_run(zmq::multipart_t& msg, const MessageFiltered::Run& run,
                                   Batch& batch, uint32_t target)
{
    // The run's lines are the indexes first to first + lines - 1, all checked before any slot
    // is taken.
    if (run.first >= target || run.lines > target - run.first) {
        msg.clear();
        return false;
    }
    for (uint32_t line = 0; line < run.lines; ++line) {
        if (batch.slots[run.first + line].message != NONE) {
            VORN_ERROR("Failure to add msg " << run.first + line
                                             << " to message queue -- already exists!");
            msg.clear();
            return false;
        }
    }
    const auto message = static_cast<uint32_t>(batch.data.size());
    uint32_t offset = 0;
    for (uint32_t line = 0; line < run.lines; ++line) {
        const uint32_t size = run.line_size(line);
        batch.slots[run.first + line] = Slot{message, line, offset, size};
        offset += size;
    }
    batch.data.push_back(Held{std::move(msg), true, run.first, run.lines});
    batch.held += run.lines;
    return true;
}

size_t MessagePriorityQueue::size() const
{
    size_t held = 0;
    for (const Batch& batch : m_batches)
        held += batch.held;
    return held;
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
    // The cache entries of the topics of the packed run in hand, found when first needed: a
    // run's lines are consecutive indexes, so each run is walked once, as a whole.
    uint32_t run_message = NONE;
    MessageFiltered::Run run;
    std::shared_ptr<const char> run_bytes;
    const auto entry_of = [&](std::string& text) {
        // The Filters send topics as built; the cache keeps them upper-cased.
        to_upper(text);
        if (last_entry == nullptr || text != *last_topic) {
            const auto entry = m_processed_cache.try_emplace(text).first;
            last_entry = &entry->second;
            last_topic = &entry->first;
        }
        return last_entry;
    };
    for (uint32_t index = 0; index < target; ++index) {
        const Slot slot = batch.slots[index];
        Held& held = batch.data[slot.message];
        const char* bytes = nullptr;
        size_t size = 0;
        Cache::mapped_type* entry = nullptr;
        if (held.packed) {
            if (slot.message != run_message) {
                // Read and checked when it was added, and unchanged since.
                run_message = slot.message;
                (void)MessageFiltered::run(held.msg, run);
                // The messages stay where the Filter wrote them; the topics share their
                // storage. A frame made otherwise is copied from.
                run_bytes = MessageFiltered::take_bytes(held.msg);
                m_run_entries.assign(run.topics, nullptr);
                m_run_topic_at.resize(run.topics);
                size_t at = 0;
                for (uint32_t t = 0; t < run.topics; ++t) {
                    m_run_topic_at[t] = at;
                    at += run.topic_size(t);
                }
            }
            bytes = run.messages() + slot.offset;
            size = slot.size;
            const uint32_t place = run.line_topic(slot.line);
            if (names_encoding(bytes, size)) {
                if (m_run_entries[place] == nullptr) {
                    topic.assign(run.topic_texts() + m_run_topic_at[place],
                                 run.topic_size(place));
                    m_run_entries[place] = entry_of(topic);
                }
                entry = m_run_entries[place];
            }
        } else {
            const size_t first = slot.line * MessageFiltered::LINE_FRAMES;
            const zmq::message_t& frame = held.msg[first + MessageFiltered::MD_MSG];
            bytes = frame.data<char>();
            size = frame.size();
            if (names_encoding(bytes, size)) {
                const zmq::message_t& subject = held.msg[first + MessageFiltered::SUBJECT];
                topic.assign(subject.data<char>(), subject.size());
                entry = entry_of(topic);
            }
        }
        if (entry == nullptr) {
            // Only our own Filters send here, always in the mInt encoding.
            VORN_ERROR("Unable to rebuild message " << index << " of the current batch");
            continue;
        }
        if (held.packed && run_bytes)
            entry->link(run_bytes, bytes, size);
        else
            entry->append(bytes, size);
    }
    bool last = false;
    if (batch.info.size() == QueueInfo::COUNT && QueueInfo::is_last(batch.info, last) && last)
        send_outcome(to_info, true);
    batch.clear();
    m_current = (m_current + 1) % BATCHES;
    ++m_number;
    unsigned size = 0;
    if (QueueInfo::queue_size(current().info, size))
        m_target_size = size;
    return true;
}

void MessagePriorityQueue::Batch::clear()
{
    for (const Held& held : data) {
        if (held.packed) {
            for (uint32_t line = 0; line < held.lines; ++line)
                slots[held.first + line] = Slot{};
            continue;
        }
        size_t lines = 0;
        (void)MessageFiltered::lines(held.msg, lines);
        for (size_t line = 0; line < lines; ++line) {
            unsigned index = 0;
            (void)MessageFiltered::line_index(held.msg, line, index);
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
    for (Batch& batch : m_batches)
        batch.clear();
    m_target_size = size;
}

} // namespace replay
