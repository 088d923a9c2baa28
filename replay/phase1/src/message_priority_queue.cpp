#include "message_priority_queue.h"

#include "phase1_sockets.h"
#include "replay_messages.h"

#include <MD_Message.h>
#include <vorn_log.h>

#include <algorithm>
#include <cstring>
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

unsigned MessagePriorityQueue::batches_for(unsigned size)
{
    const unsigned batches = size == 0 ? MAX_BATCHES : LINES_IN_FLIGHT / size;
    return std::clamp(batches, MIN_BATCHES, MAX_BATCHES);
}

MessagePriorityQueue::MessagePriorityQueue(unsigned size, Cache& processed_cache)
    : m_batches(batches_for(size)), m_target_size(size), m_processed_cache(processed_cache)
{
}

MessagePriorityQueue::~MessagePriorityQueue() = default;

bool MessagePriorityQueue::add(zmq::multipart_t& msg, bool is_info)
{
    if (is_info) {
        unsigned size = 0;
        if (!QueueInfo::queue_size(msg, size))
            return false;
        for (uint32_t later = 0; later < batches(); ++later) {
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
    if (later >= batches()) {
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
        batch.slots[index] = Slot{message, static_cast<uint32_t>(line)};
    }
    Held& held = batch.data.emplace_back();
    held.msg = std::move(msg);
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
    Slot* const slots = batch.slots.data() + run.first;
    for (uint32_t line = 0; line < run.lines; ++line) {
        if (slots[line].message != NONE) {
            VORN_ERROR("Failure to add msg " << run.first + line
                                             << " to message queue -- already exists!");
            msg.clear();
            return false;
        }
    }
    const auto message = static_cast<uint32_t>(batch.data.size());
    // The messages were written on another core; their first bytes are read when the batch
    // is cached, and are asked for now so that they are at hand by then.
    const char* bytes = run.messages() - MessageFiltered::BYTES_HEAD;
    __builtin_prefetch(bytes);
    bytes += MessageFiltered::BYTES_HEAD;
    for (uint32_t line = 0; line < run.lines; ++line) {
        slots[line] = Slot{message, line};
        __builtin_prefetch(bytes);
        bytes += run.line_size(line);
    }
    Held& held = batch.data.emplace_back();
    held.msg = std::move(msg);
    held.packed = true;
    held.run = run;
    // The messages stay where the Filter wrote them; the topics share their storage.
    held.bytes = MessageFiltered::take_bytes(held.msg, run);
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
    // The Filters have built and checked every message already: caching one is a link to
    // its bytes or a copy of them, so that one collector keeps up with many Filters.
    m_known.clear();
    m_known_texts.clear();
    uint32_t hint = 0;
    for (uint32_t index = 0; index < target;) {
        const Slot slot = batch.slots[index];
        const Held& held = batch.data[slot.message];
        if (held.packed) {
            // A run's lines are consecutive indexes, so it is met at its first line and
            // cached as a whole.
            const uint32_t lines = std::min(held.run.lines, target - index);
            cache_run(held, index, lines);
            index += lines;
            continue;
        }
        const size_t first = slot.line * MessageFiltered::LINE_FRAMES;
        const zmq::message_t& frame = held.msg[first + MessageFiltered::MD_MSG];
        const char* const bytes = frame.data<char>();
        const size_t size = frame.size();
        if (names_encoding(bytes, size)) {
            const zmq::message_t& subject = held.msg[first + MessageFiltered::SUBJECT];
            entry_of(subject.data<char>(), subject.size(), hint)->append(bytes, size);
        } else {
            // Only our own Filters send here, always in the mInt encoding.
            VORN_ERROR("Unable to rebuild message " << index << " of the current batch");
        }
        ++index;
    }
    bool last = false;
    if (batch.info.size() == QueueInfo::COUNT && QueueInfo::is_last(batch.info, last) && last)
        send_outcome(to_info, true);
    batch.clear();
    m_current = (m_current + 1) % batches();
    ++m_number;
    unsigned size = 0;
    if (QueueInfo::queue_size(current().info, size))
        m_target_size = size;
    return true;
}

void MessagePriorityQueue::cache_run(const Held& held, uint32_t index, uint32_t lines)
{
    const MessageFiltered::Run& run = held.run;
    m_run_entries.assign(run.topics, nullptr);
    m_run_topic_at.resize(run.topics);
    if (m_known_of_place.size() < run.topics)
        m_known_of_place.resize(run.topics, 0);
    size_t at = 0;
    for (uint32_t t = 0; t < run.topics; ++t) {
        m_run_topic_at[t] = at;
        at += run.topic_size(t);
    }
    const char* bytes = run.messages();
    for (uint32_t line = 0; line < lines; ++line) {
        const char* const message = bytes;
        const uint32_t size = run.line_size(line);
        bytes += size;
        if (!names_encoding(message, size)) {
            VORN_ERROR("Unable to rebuild message " << index + line << " of the current batch");
            continue;
        }
        const uint32_t place = run.line_topic(line);
        Cache::mapped_type*& entry = m_run_entries[place];
        if (entry == nullptr) {
            entry = entry_of(run.topic_texts() + m_run_topic_at[place], run.topic_size(place),
                             m_known_of_place[place]);
            if (held.bytes)
                (void)entry->hold(held.bytes);
        }
        if (held.bytes)
            entry->add_linked(message, size);
        else
            (void)entry->append(message, size);
    }
}

Cache::mapped_type* MessagePriorityQueue::entry_of(const char* text, size_t size, uint32_t& hint)
{
    const auto is = [&](const Known& known) {
        return known.size == size && std::memcmp(m_known_texts.data() + known.at, text, size) == 0;
    };
    if (hint < m_known.size() && is(m_known[hint]))
        return m_known[hint].entry;
    for (size_t k = 0; k < m_known.size(); ++k) {
        if (is(m_known[k])) {
            hint = static_cast<uint32_t>(k);
            return m_known[k].entry;
        }
    }
    // The Filters send topics as built; the cache keeps them upper-cased.
    std::string key(text, size);
    to_upper(key);
    Cache::mapped_type* const entry = &m_processed_cache.try_emplace(std::move(key)).first->second;
    // A recording of ever new topics is looked up as before beyond these.
    if (m_known.size() < MAX_KNOWN) {
        hint = static_cast<uint32_t>(m_known.size());
        m_known.push_back(Known{m_known_texts.size(), size, entry});
        m_known_texts.append(text, size);
    }
    return entry;
}

void MessagePriorityQueue::Batch::clear()
{
    for (const Held& held : data) {
        if (held.packed) {
            std::fill_n(slots.begin() + held.run.first, held.run.lines, Slot{});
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
