#include "message_priority_queue.h"

#include "batch_workers.h"
#include "phase1_sockets.h"
#include "replay_messages.h"

#include <MD_Message.h>
#include <vorn_log.h>

#include <functional>
#include <string>
#include <vector>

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

} // namespace

MessagePriorityQueue::MessagePriorityQueue(unsigned size, Cache& processed_cache,
                                           unsigned helpers)
    : m_target_size(size), m_processed_cache(processed_cache), m_helpers(helpers)
{
}

MessagePriorityQueue::~MessagePriorityQueue() = default;

bool MessagePriorityQueue::add(zmq::multipart_t& msg, bool is_info)
{
    if (is_info) {
        if (!set_size(msg))
            return false;
        m_info = std::move(msg);
        return true;
    }
    unsigned index = 0;
    if (!MessageFiltered::index(msg, index) || index >= m_target_size) {
        msg.clear();
        return false;
    }
    const auto [slot, inserted] = m_data.try_emplace(index);
    if (!inserted) {
        VORN_ERROR("Failure to add msg " << index << " to message queue -- already exists!");
        msg.clear();
        return false;
    }
    slot->second = std::move(msg);
    return true;
}

bool MessagePriorityQueue::is_full() const
{
    return m_info.size() == QueueInfo::COUNT && m_data.size() == m_target_size;
}

bool MessagePriorityQueue::send(zmq::socket_t& to_info)
{
    const uint32_t target = m_target_size;
    // Every message of the batch is checked before any is cached, so that a failed batch
    // leaves the cache as it was.
    for (uint32_t index = 0; index < target; ++index) {
        if (m_data.find(index) == m_data.end()) {
            VORN_ERROR("Attempting to cache current batch of " << target
                                                               << ", but missing message "
                                                               << index);
            send_outcome(to_info, false);
            return false;
        }
    }
    // Rebuilt and upper-cased on the helpers too; only the appending below is serial, so the
    // order within every topic stays the order of the indexes.
    std::vector<const zmq::multipart_t*> batch(target);
    for (uint32_t index = 0; index < target; ++index)
        batch[index] = &m_data.find(index)->second;
    std::vector<std::unique_ptr<MD::MD_Message>> rebuilt(target);
    std::vector<std::string> topics(target);
    const std::function<void(size_t)> rebuild = [&](size_t index) {
        const zmq::multipart_t& msg = *batch[index];
        const zmq::message_t& bytes = msg[MessageFiltered::MD_MSG];
        rebuilt[index] = MD::MD_Message::createFromBytes(bytes.data<unsigned char>(),
                                                         static_cast<unsigned>(bytes.size()));
        topics[index] = msg[MessageFiltered::SUBJECT].to_string();
        to_upper(topics[index]);
    };
    if (m_helpers == 0) {
        for (uint32_t index = 0; index < target; ++index)
            rebuild(index);
    } else {
        if (!m_workers)
            m_workers = std::make_unique<BatchWorkers>(m_helpers);
        m_workers->run(target, rebuild);
    }

    // Consecutive lines often share a topic; the entry found last is tried first.
    const std::string* last_topic = nullptr;
    Cache::mapped_type* last_entry = nullptr;
    for (uint32_t index = 0; index < target; ++index) {
        if (rebuilt[index] == nullptr) {
            // Only our own Filters send here, always in the mInt encoding.
            VORN_ERROR("Unable to rebuild message " << index << " of the current batch");
            continue;
        }
        if (last_entry == nullptr || topics[index] != *last_topic) {
            last_entry = &m_processed_cache[topics[index]];
            last_topic = &topics[index];
        }
        last_entry->push_back(std::move(rebuilt[index]));
    }
    bool last = false;
    if (m_info.size() == QueueInfo::COUNT && QueueInfo::is_last(m_info, last) && last)
        send_outcome(to_info, true);
    m_data.clear();
    m_info.clear();
    return true;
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
    m_data.clear();
    m_info.clear();
    m_target_size = size;
}

} // namespace replay
