#include "private/Message.h"

#include "MD_FieldMap.h"
#include "vorn_log.h"
#include "vorn_string_utils.h"

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

namespace Korvane::Datafeed {

namespace {

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

void skip_space(std::string_view& text)
{
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
}

// The number of a topic: white space, one sign, white space, then decimal digits. The fast
// converter does not check what it reads, so it is given the digits alone.
int read_topic_number(std::string_view text)
{
    skip_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        skip_space(text);
    }
    size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits])) ++digits;
    const uint32_t magnitude = digits == 0 ? 0u : vorn::fast_atoui32(text.data(), digits);
    return static_cast<int>(negative ? 0u - magnitude : magnitude);
}

// The fields the consumer writes into received messages and the type each has to have in the
// field map: the message library takes a field of any other type, or of none, only with a
// diagnostic for every message. The topic's four come first.
struct WrittenField {
    MD::MD_Message::FieldID id;
    MD::DATATYPES::TypeID type;
    const char* type_name;
};
constexpr WrittenField WRITTEN_FIELDS[] = {{Message::FIELD_TOPIC_NUMBER, MD::DATATYPES::INT, "INT"},
                                           {Message::FIELD_TOPIC_PART2, MD::DATATYPES::STRING, "STRING"},
                                           {Message::FIELD_VENDOR_SYMBOL, MD::DATATYPES::STRING, "STRING"},
                                           {Message::FIELD_ISO_CODE, MD::DATATYPES::STRING, "STRING"},
                                           {Message::FIELD_MSG_GENESIS, MD::DATATYPES::INT64, "INT64"}};

bool writable(const MD::MD_FieldMap& map, const WrittenField& field)
{
    const MD::FIELDS::IdSlot slot = map.idSlot(field.id);
    return slot.held() && slot.type == field.type;
}

} // namespace

void Message::report_field_map_gap()
{
    static std::atomic<bool> reported{false};
    // Asked for each message while the gap lasts: a load, not a write, once it is reported.
    if (reported.load(std::memory_order_relaxed) || reported.exchange(true))
        return;
    const MD::MD_FieldMap& map = MD::MD_FieldMap::instance();
    std::string missing;
    for (const WrittenField& field : WRITTEN_FIELDS) {
        if (writable(map, field))
            continue;
        missing += (missing.empty() ? "" : ", ") + std::to_string(field.id);
        if (map.idSlot(field.id).held())
            missing += std::string(" as ") + field.type_name;
    }
    VORN_ERROR("The field map defines no field " << missing << " of those the consumer writes into received messages"
               << (map.size() == 0 ? ", nor any other: it is empty, or no field_map.txt, message/field_map.txt or "
                                     "FieldDefinition.xml was found along CONFIG_PATH"
                                   : "")
               << "; they are delivered without the fields it does not define. Reported once");
}

static_assert(WRITTEN_FIELDS[4].id == Message::FIELD_MSG_GENESIS);

bool Message::genesis_writable()
{
    return writable(MD::MD_FieldMap::instance(), WRITTEN_FIELDS[4]);
}

namespace {

// The record pool. A thread keeps up to LOCAL_RECORDS freed records and takes from them first;
// it trades RECORDS_MOVED at a time with the shared list, which keeps at most SHARED_RECORDS.
constexpr size_t LOCAL_RECORDS = 64;
constexpr size_t RECORDS_MOVED = 32;
constexpr size_t SHARED_RECORDS = 16384;

struct SharedRecords {
    std::mutex mutex;
    std::vector<void*> free;
};

// Never destroyed: a record may be dropped late in the process's exit.
SharedRecords& shared_records()
{
    static auto* records = new SharedRecords();
    return *records;
}

// Set once a thread's own list is gone; its records then go straight to the shared list. Plain
// thread-local data, readable at any point of the thread's exit.
__thread bool t_records_gone = false;

void give_to_shared(void* const* records, size_t count)
{
    SharedRecords& shared = shared_records();
    size_t kept = 0;
    {
        std::lock_guard lock(shared.mutex);
        kept = std::min(count, SHARED_RECORDS - std::min(SHARED_RECORDS, shared.free.size()));
        shared.free.insert(shared.free.end(), records, records + kept);
    }
    for (size_t i = kept; i < count; ++i)
        ::operator delete(records[i]);
}

struct LocalRecords {
    void* slots[LOCAL_RECORDS];
    size_t count = 0;

    ~LocalRecords()
    {
        give_to_shared(slots, count);
        count = 0;
        t_records_gone = true;
    }

    void refill()
    {
        SharedRecords& shared = shared_records();
        std::lock_guard lock(shared.mutex);
        const size_t moved = std::min(RECORDS_MOVED, shared.free.size());
        for (size_t i = 0; i < moved; ++i) {
            slots[count++] = shared.free.back();
            shared.free.pop_back();
        }
    }
};

thread_local LocalRecords t_records;

} // namespace

void* Message::operator new(std::size_t size)
{
    if (size == sizeof(Message) && !t_records_gone) {
        LocalRecords& local = t_records;
        if (local.count == 0)
            local.refill();
        if (local.count > 0)
            return local.slots[--local.count];
    }
    return ::operator new(size);
}

void Message::operator delete(void* p, std::size_t size) noexcept
{
    if (p == nullptr)
        return;
    if (size != sizeof(Message)) {
        ::operator delete(p);
        return;
    }
    if (t_records_gone) {
        give_to_shared(&p, 1);
        return;
    }
    LocalRecords& local = t_records;
    if (local.count == LOCAL_RECORDS) {
        local.count -= RECORDS_MOVED;
        give_to_shared(local.slots + local.count, RECORDS_MOVED);
    }
    local.slots[local.count++] = p;
}

size_t Message::pooled_count()
{
    SharedRecords& shared = shared_records();
    std::lock_guard lock(shared.mutex);
    return shared.free.size();
}

bool split_message_topic_pv1(const std::string& topic, int& number, std::string& part2, std::string& part4,
                             std::string& part3)
{
    // Topics are C strings to the servers: a NUL ends them.
    const std::string_view text(topic.c_str());
    const size_t bar1 = text.find('|');
    if (bar1 == std::string_view::npos) return false;

    // "X.42|...": a prefix up to a "." in front of the number. A "." after the first "|" is part
    // of a later part, and the number then starts at the front as when there is no "." at all.
    size_t begin = 0;
    if (!is_digit(text.front())) {
        const size_t dot = text.find('.');
        if (dot != std::string_view::npos && dot < bar1) begin = dot + 1;
    }
    number = read_topic_number(text.substr(begin, bar1 - begin));

    const size_t bar2 = text.find('|', bar1 + 1);
    if (bar2 == std::string_view::npos) return false;
    part2.assign(text.substr(bar1 + 1, bar2 - bar1 - 1));

    const size_t bar3 = text.find('|', bar2 + 1);
    if (bar3 == std::string_view::npos) return false;
    part3.assign(text.substr(bar2 + 1, bar3 - bar2 - 1));

    const size_t bar4 = text.find('|', bar3 + 1);
    part4.assign(text.substr(bar3 + 1, bar4 == std::string_view::npos ? std::string_view::npos : bar4 - bar3 - 1));
    return true;
}

void Message::assign_topic(const zmq::message_t& frame)
{
    topic.assign(static_cast<const char*>(frame.data()), frame.size());
}

void Message::assign_topic(const char* text, size_t length)
{
    topic.assign(text, length);
}

bool Message::assign_data(const zmq::message_t& frame, const MD::MD_Message::Allocator& allocator)
{
    if (frame.size() > std::numeric_limits<uint32_t>::max()) {
        message.reset();
        return false;
    }
    message = MD::MD_Message::createFromBytes(static_cast<const uint8_t*>(frame.data()),
                                              static_cast<uint32_t>(frame.size()), allocator);
    return message != nullptr;
}

bool Message::populate_topic_fields(uint8_t version)
{
    if (version != 1 || !message) return false;
    int number = 0;
    std::string part2;
    std::string part4;
    std::string part3;
    if (!split_message_topic_pv1(topic, number, part2, part4, part3)) return false;
    // String fields carry a 16-bit length; a longer part cannot be stored whole.
    constexpr size_t max_length = std::numeric_limits<uint16_t>::max();
    if (part2.size() > max_length || part3.size() > max_length || part4.size() > max_length) return false;

    // Each update replaces the field whatever it held; an encoding that cannot take a value
    // leaves that field alone and the others are still written. A field the field map does not
    // define with the type written here is left out: the message library would refuse it with a
    // diagnostic per message.
    const MD::MD_FieldMap& map = MD::MD_FieldMap::instance();
    const bool has_number = writable(map, WRITTEN_FIELDS[0]);
    const bool has_part2 = writable(map, WRITTEN_FIELDS[1]);
    const bool has_vendor_symbol = writable(map, WRITTEN_FIELDS[2]);
    const bool has_iso_code = writable(map, WRITTEN_FIELDS[3]);
    if (has_number)
        message->updateInt(FIELD_TOPIC_NUMBER, number);
    if (has_part2)
        message->updateString(FIELD_TOPIC_PART2, part2.data(), static_cast<uint16_t>(part2.size()));
    if (has_vendor_symbol)
        message->updateString(FIELD_VENDOR_SYMBOL, part4.data(), static_cast<uint16_t>(part4.size()));
    if (has_iso_code)
        message->updateString(FIELD_ISO_CODE, part3.data(), static_cast<uint16_t>(part3.size()));
    if (!(has_number && has_part2 && has_vendor_symbol && has_iso_code))
        report_field_map_gap();
    return true;
}

} // namespace Korvane::Datafeed
