#include "md_message_reader.h"

#include "date_time_convertor.h"
#include "file_resolver.h"
#include "number_text.h"
#include "qmx_tools.h"
#include "cache.h"
#include "read_block.h"
#include "replay_file.h"
#include "replay_messages.h"
#include "white_list.h"

#include <MD_DateTime.h>
#include <MD_FieldMap.h>
#include <MD_Message.h>
#include <MD_TypeMap.h>
#include <MD_mInt.h>
#include <vorn_log.h>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <sstream>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace replay {
namespace {

namespace DT = MD::DATATYPES;

template <class Container>
std::string container_text(const Container& c)
{
    std::ostringstream os;
    vorn::print_container(os, c);
    return os.str();
}

// A member value as it stands in the line, for the lines about values that are not strings.
// Written with a stack of its own rather than Value::Accept, which recurses once per level: a
// recorded value may nest arrays as deep as a line is long.
std::string json_text(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    struct Open {
        const rapidjson::Value* container;
        rapidjson::SizeType next; // index of the next element or member to write
    };
    std::vector<Open> open;
    const rapidjson::Value* pending = &value;
    for (;;) {
        if (pending != nullptr) {
            if (pending->IsArray()) {
                writer.StartArray();
                open.push_back({pending, 0});
            } else if (pending->IsObject()) {
                writer.StartObject();
                open.push_back({pending, 0});
            } else {
                pending->Accept(writer); // a scalar: no recursion
            }
            pending = nullptr;
        }
        if (open.empty())
            break;
        Open& top = open.back();
        const rapidjson::Value& c = *top.container;
        if (c.IsArray() && top.next < c.Size()) {
            pending = &c[top.next++];
            continue;
        }
        if (c.IsObject() && top.next < c.MemberCount()) {
            const auto member = c.MemberBegin() + top.next++;
            writer.Key(member->name.GetString(), member->name.GetStringLength());
            pending = &member->value;
            continue;
        }
        if (c.IsArray())
            writer.EndArray(c.Size());
        else
            writer.EndObject(c.MemberCount());
        open.pop_back();
    }
    return std::string(buffer.GetString(), buffer.GetSize());
}

void log_conversion_error(const char* name, const std::string& value, MD::DATATYPES::TypeID type,
                          const char* reason)
{
    VORN_ERROR("Error converting " << name << " with value " << value << " to typeid "
                                   << static_cast<unsigned>(type) << ": " << reason);
}

// A member's string text, taken as a C string (it ends at a first NUL character).
struct Text {
    const char* ptr;
    size_t size;
};

// The market-data library carries string and buffer lengths in 16 bits.
constexpr size_t MAX_TEXT = std::numeric_limits<uint16_t>::max();

// How add_member meets a value it cannot add: LOUD logs why at ERROR (where there is a reason
// to give) as the document path does; QUIET logs nothing, and also declines what it would add
// only with a log line (a date-time, whose conversion logs its result) or what the message
// library would refuse with a report of its own (a text beyond the shortest encoding's limit),
// so that the document path can take the line over and log exactly what it always has.
enum class Report { LOUD, QUIET };

// mInt carries a payload's length in one byte, and refuses a longer one with a report of its
// own; a string's payload holds its NUL as well.
constexpr size_t QUIET_STRING = 254;
constexpr size_t QUIET_BUFFER = 255;

// Converts one member by its field's type and adds it; false when it was not added.
template <Report REPORT>
bool add_member(MD::MD_Message& msg, const MD::FIELDS::field_rec& field, const char* name,
                Text text)
{
    using number_text::BAD_CAST;
    constexpr bool quiet = REPORT == Report::QUIET;
    const MD::FIELDS::FieldID id = field.id;
    const auto failed = [&](const char* reason) {
        if constexpr (!quiet)
            log_conversion_error(name, std::string(text.ptr, text.size), field.type, reason);
        return false;
    };
    switch (field.type) {
    case DT::CHAR:
        return text.size != 0 && msg.addChar(id, text.ptr[0]);
    case DT::INT: {
        int value = 0;
        if (!number_text::to_int(text.ptr, text.size, value))
            return failed(BAD_CAST);
        return msg.addInt(id, value);
    }
    case DT::FLOAT: {
        float value = 0;
        if (!number_text::to_floating(text.ptr, text.size, value))
            return failed(BAD_CAST);
        return msg.addFloat(id, value);
    }
    case DT::DOUBLE: {
        double value = 0;
        if (!number_text::to_floating(text.ptr, text.size, value))
            return failed(BAD_CAST);
        return msg.addDouble(id, value);
    }
    case DT::STRING:
        if (quiet && text.size > QUIET_STRING)
            return false;
        if (text.size > MAX_TEXT)
            return failed("text longer than 65535 bytes");
        return msg.addString(id, MD::MD_Message::String{text.ptr, static_cast<uint16_t>(text.size)});
    case DT::BUFFER:
        if (quiet && text.size > QUIET_BUFFER)
            return false;
        if (text.size > MAX_TEXT)
            return failed("text longer than 65535 bytes");
        return msg.addBuffer(id, MD::MD_Message::Buffer{text.ptr, static_cast<uint16_t>(text.size)});
    case DT::INT64: {
        int64_t value = 0;
        if (!number_text::to_int64_wrapping(text.ptr, text.size, value))
            return failed(BAD_CAST);
        return msg.addInt64(id, value);
    }
    case DT::EPOCH_NSEC: {
        int64_t value = 0;
        if (!number_text::to_int64_wrapping(text.ptr, text.size, value))
            return failed(BAD_CAST);
        MD::MD_EpochNS epoch;
        epoch.set(static_cast<uint64_t>(value));
        return msg.addEpochNS(id, epoch);
    }
    case DT::DATETIME: {
        if constexpr (quiet)
            return false;
        int date = 0;
        int time = 0;
        if (!DateTimeConvertor::to_date_time_int(date, time, std::string(text.ptr, text.size)))
            return false;
        try {
            return msg.addDateTime(id, MD::MD_DateTime(date, time, 0));
        } catch (const std::out_of_range& e) {
            // A year the date-time cannot pack costs this field, not the whole replay.
            return failed(e.what());
        }
    }
    default:
        // SHORT, MAP, UINT, UINT64 and the rest are not read from recorded lines.
        return false;
    }
}

} // namespace

namespace {

// The name cache of this thread, innermost first.
thread_local MDMessageReader::NameCache* t_name_cache = nullptr;

// The field of a member name (as a C string: it ends at a first NUL) that the white list
// admits; null when the field map has none or the white list refuses it.
const MD::FIELDS::field_rec* admitted_field(const char* name)
{
    thread_local std::string key;
    key.assign(name);
    const MD::MD_FieldMap& fm = MD::MD_FieldMap::instance();
    const auto field = fm.findByName(key);
    if (field == fm.end())
        return nullptr;
    const auto& white_list = m_white_list.get_white_list_set();
    if (!white_list.empty() && white_list.count(field->id) == 0)
        return nullptr;
    return &*field;
}

// What a member name stands for, looked up without a cache.
MDMessageReader::NameCache::Member uncached_member(std::string_view name)
{
    return {admitted_field(std::string(name).c_str()), topic_part(name)};
}

} // namespace

MDMessageReader::NameCache::NameCache() : m_outer(t_name_cache)
{
    t_name_cache = this;
}

MDMessageReader::NameCache::~NameCache()
{
    t_name_cache = m_outer;
}

MDMessageReader::NameCache::Entry* MDMessageReader::NameCache::entry(std::string_view name)
{
    const auto known = m_fields.find(name);
    if (known != m_fields.end())
        return &known->second;
    if (m_fields.size() >= MAX_NAMES)
        return nullptr;
    // The lookup reads the name up to its first NUL, as the field map does.
    const auto made = m_fields.emplace(std::string(name), Entry{}).first;
    made->second.member = uncached_member(made->first);
    made->second.name = made->first;
    return &made->second;
}

const MD::FIELDS::field_rec* MDMessageReader::NameCache::find(std::string_view name)
{
    const Entry* const found = entry(name);
    return found != nullptr ? found->member.field : admitted_field(std::string(name).c_str());
}

MDMessageReader::NameCache::Entry* MDMessageReader::NameCache::step(std::string_view name)
{
    Entry* const guess = m_last != nullptr ? m_last->next : m_first;
    Entry* found = guess;
    if (guess == nullptr || guess->name != name) {
        found = entry(name);
        if (found == nullptr) {
            m_last = nullptr;
            return nullptr;
        }
        (m_last != nullptr ? m_last->next : m_first) = found;
    }
    m_last = found;
    return found;
}

const MD::FIELDS::field_rec* MDMessageReader::NameCache::next(std::string_view name)
{
    return next_member(name).field;
}

MDMessageReader::NameCache::Member MDMessageReader::NameCache::next_member(std::string_view name)
{
    const Entry* const found = step(name);
    return found != nullptr ? found->member : uncached_member(name);
}

int topic_part(std::string_view name)
{
    static const std::string* const NAMES[TOPIC_PARTS] = {&ISO_CODE, &VENDOR_SYMBOL, &PRODUCT,
                                                          &SECURITY_TYPE};
    for (int part = 0; part < TOPIC_PARTS; ++part)
        if (name == *NAMES[part])
            return part;
    return TOPIC_PARTS;
}

bool MDMessageReader::set_field_map(const char* field_map_file)
{
    const char* shown = field_map_file != nullptr ? field_map_file : "";
    std::string resolved;
    if (!FileResolver::resolve_file(resolved, field_map_file, FileResolver::CONFIG)) {
        VORN_ERROR("Unable to find field map at " << shown);
        return false;
    }
    try {
        MD::MD_FieldMap::reload_text(resolved);
    } catch (const std::exception& e) {
        VORN_ERROR("Unable to read field map at " << resolved << " with exception " << e.what());
        return false;
    }
    // In ascending text order, as the failure line lists them.
    const std::vector<std::string> required = {ISO_CODE, PRODUCT, QVD_SEQ_NUM, SECURITY_TYPE,
                                               VENDOR_SYMBOL};
    const MD::MD_FieldMap& fm = MD::MD_FieldMap::instance();
    for (const std::string& name : required) {
        if (fm.findByName(name) == fm.end()) {
            VORN_ERROR("Field map " << resolved << " has no field " << name);
            VORN_ERROR("Ensure field map contains at least the following fields "
                       << container_text(required));
            return false;
        }
    }
    VORN_INFO("Successfully found and read field map " << resolved);
    return true;
}

bool MDMessageReader::create_filter(const char* white_list_file)
{
    return m_white_list.load_file(white_list_file);
}

bool MDMessageReader::check_valid_resources()
{
    const MD::MD_FieldMap& fm = MD::MD_FieldMap::instance();
    for (const int code : m_white_list.get_white_list_set()) {
        const bool is_id = code >= 0 && code <= std::numeric_limits<MD::FIELDS::FieldID>::max();
        if (!is_id || fm.findById(static_cast<MD::FIELDS::FieldID>(code)) == fm.end()) {
            VORN_ERROR("Unable to find id " << code << " specified in whitelist in fieldmap");
            return false;
        }
    }
    return true;
}

namespace {

// "<product>|<security type>|<ISO code>|<vendor symbol>|", each text taken as a C string (it
// ends at a first NUL); false when the product is not an int, after an ERROR line if LOUD.
template <Report REPORT>
bool join_topic(const std::string_view (&parts)[TOPIC_PARTS], std::string& topic_out)
{
    const std::string_view product = parts[TOPIC_PRODUCT];
    int product_code = 0;
    if (!number_text::to_int(product.data(), product.size(), product_code)) {
        if constexpr (REPORT == Report::LOUD) {
            VORN_ERROR("Can't convert product code to int: " << number_text::BAD_CAST);
        }
        return false;
    }
    const std::string_view delimiter = qmx_tools::TOPIC_DELIMITER;
    char code[16];
    const auto [code_end, ec] = std::to_chars(code, code + sizeof code, product_code);
    (void)ec; // an int always fits
    topic_out.assign(code, code_end);
    for (const TopicPart part : {TOPIC_SECURITY, TOPIC_ISO, TOPIC_VENDOR}) {
        topic_out += delimiter;
        topic_out += parts[part];
    }
    topic_out += delimiter;
    return true;
}

} // namespace

bool MDMessageReader::build_topic(const rapidjson::Document& json, std::string& topic_out)
{
    if (!json.IsObject())
        return false;
    // The four members in one walk over the line, the first of each name counting.
    const rapidjson::Value* found[TOPIC_PARTS] = {};
    int missing = TOPIC_PARTS;
    for (auto member = json.MemberBegin(); member != json.MemberEnd() && missing != 0; ++member) {
        const int part =
            topic_part({member->name.GetString(), member->name.GetStringLength()});
        if (part != TOPIC_PARTS && found[part] == nullptr) {
            found[part] = &member->value;
            --missing;
        }
    }
    std::string_view parts[TOPIC_PARTS];
    for (int part = 0; part < TOPIC_PARTS; ++part) {
        if (found[part] == nullptr || !found[part]->IsString())
            return false;
        parts[part] = found[part]->GetString();
    }
    return join_topic<Report::LOUD>(parts, topic_out);
}

bool MDMessageReader::create_md_message(const rapidjson::Document& json,
                                        std::unique_ptr<MD::MD_Message>& in_msg)
{
    if (!json.IsObject() || !in_msg)
        return true;
    NameCache* const cache = t_name_cache;
    if (cache != nullptr)
        cache->begin_line();
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        // Lines name a member as a C string: it ends at a first NUL.
        const char* const name = member->name.GetString();
        const MD::FIELDS::field_rec* const field =
            cache != nullptr ? cache->next({name, member->name.GetStringLength()})
                             : admitted_field(name);
        if (field == nullptr)
            continue;

        const rapidjson::Value& value = member->value;
        VORN_CATDEBUG(vorn::DEB_APP,
                      "Field Id: " << field->id << " Field Name " << name << " Field Value: "
                                   << (value.IsString() ? std::string(value.GetString())
                                                        : json_text(value))
                                   << " Field Type: " << static_cast<unsigned>(field->type)
                                   << '\n');
        bool added = false;
        if (value.IsString()) {
            const char* text = value.GetString();
            added = add_member<Report::LOUD>(*in_msg, *field, name, Text{text, std::strlen(text)});
        } else {
            // Recorded values are strings; a number, boolean, null, array or object has no
            // text to convert.
            log_conversion_error(name, json_text(value), field->type,
                                 "value is not a JSON string");
        }
        if (!added)
            VORN_WARN("Unable to add " << name << " to md_message");
    }
    return true;
}

namespace {

// Debug lines of the fields show values as the document holds them; only that path writes them.
bool fields_traced()
{
    const uint32_t flags = vorn::g_logDebugFlags.load(std::memory_order_relaxed);
    return (flags & vorn::DEB_APP) != 0 &&
           vorn::g_currloglevel.load(std::memory_order_relaxed) <= vorn::VORN_LOG_DEBUG;
}

// The members of a record as they come, each a name and a string, added to the message at
// once; the topic's members are kept to build the topic at the end.
class FlatRecord {
public:
    FlatRecord(MD::MD_Message& msg, MDMessageReader::NameCache* cache) : m_msg(msg), m_cache(cache)
    {
        if (m_cache != nullptr)
            m_cache->begin_line();
    }

    // A member's name, its full length (NULs and all).
    void key(std::string_view name)
    {
        m_name = name;
        const MDMessageReader::NameCache::Member member =
            m_cache != nullptr ? m_cache->next_member(name) : uncached_member(name);
        m_field = member.field;
        // The first member of each name counts for the topic.
        m_part = member.topic_part != TOPIC_PARTS && !m_found[member.topic_part]
                     ? member.topic_part
                     : TOPIC_PARTS;
    }

    // The member's value, as the C string it is taken as (up to a first NUL); false when
    // add_member declines it quietly.
    bool value(std::string_view text)
    {
        if (m_part != TOPIC_PARTS) {
            m_parts[m_part] = text;
            m_found[m_part] = true;
        }
        return m_field == nullptr ||
               add_member<Report::QUIET>(m_msg, *m_field, m_name.data(),
                                         Text{text.data(), text.size()});
    }

    // The topic, unless a member is missing or the product is not an int (which the document
    // path logs).
    bool topic(std::string& topic_out) const
    {
        for (const bool found : m_found)
            if (!found)
                return false;
        return join_topic<Report::QUIET>(m_parts, topic_out);
    }

private:
    MD::MD_Message& m_msg;
    MDMessageReader::NameCache* const m_cache;
    std::string_view m_name;
    const MD::FIELDS::field_rec* m_field = nullptr;
    int m_part = TOPIC_PARTS;
    std::string_view m_parts[TOPIC_PARTS];
    bool m_found[TOPIC_PARTS] = {};
};

// A record's parse events into a FlatRecord. Every event but the record object's own members
// as names and strings (a nested array or object, a number, a boolean, a null, a value outside
// an object) stops the parse, as does a value the record declines: the document path then
// reports the line as it always has.
class FlatEvents : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FlatEvents> {
public:
    explicit FlatEvents(FlatRecord& record) : m_record(record) {}

    bool Default() { return false; }

    bool StartObject()
    {
        if (m_open)
            return false;
        m_open = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return true; }

    bool Key(const char* name, rapidjson::SizeType size, bool)
    {
        m_record.key({name, size});
        return true;
    }

    // In place, every string ends with a NUL the parse wrote; a text is taken up to its first.
    bool String(const char* text, rapidjson::SizeType, bool)
    {
        return m_open && m_record.value(text);
    }

private:
    FlatRecord& m_record;
    bool m_open = false;
};

// How far the plain scan got.
enum class Plain {
    DONE,      // a flat record, every member taken
    DECLINED,  // a flat record with a value the record declined
    NOT_PLAIN, // something the scan does not read: a parse decides
};

// A byte that may stand unescaped in a string of the plain form: the parse refuses control
// characters below 0x20 (a NUL among them) raw in a string, and a quote or backslash ends or
// escapes. Bytes from 0x80 on are taken as they stand, as the parse takes them without
// validating the encoding.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes()
    {
        for (int c = 0x20; c < 256; ++c)
            plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes PLAIN_BYTES;

// Reads a record of the form nearly every recorded line has: one object of members whose names
// and values are strings without escapes, with the parse's white space (space, tab, line feed,
// carriage return) between tokens and nothing after the object. Such a text is taken exactly
// as the parse takes it, and its strings are their own C strings (no escape, so no NUL), read
// in the line without a copy. Anything else is NOT_PLAIN, from wherever the scan stopped.
Plain scan_plain(std::string_view line, FlatRecord& record)
{
    const char* p = line.data();
    const char* const end = p + line.size();
    const auto blanks = [&] {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    };
    // A string from its opening quote; false unless it is plain and closed.
    const auto string = [&](std::string_view& out) {
        if (p == end || *p != '"')
            return false;
        const char* const first = ++p;
        while (p != end && PLAIN_BYTES.plain[static_cast<unsigned char>(*p)])
            ++p;
        if (p == end || *p != '"')
            return false;
        out = {first, static_cast<size_t>(p - first)};
        ++p;
        return true;
    };
    blanks();
    if (p == end || *p != '{')
        return Plain::NOT_PLAIN;
    ++p;
    blanks();
    if (p != end && *p == '}') {
        ++p;
    } else {
        for (;;) {
            std::string_view name;
            std::string_view text;
            if (!string(name))
                return Plain::NOT_PLAIN;
            blanks();
            if (p == end || *p != ':')
                return Plain::NOT_PLAIN;
            ++p;
            blanks();
            if (!string(text))
                return Plain::NOT_PLAIN;
            record.key(name);
            if (!record.value(text))
                return Plain::DECLINED;
            blanks();
            if (p != end && *p == ',') {
                ++p;
                blanks();
                continue;
            }
            if (p != end && *p == '}') {
                ++p;
                break;
            }
            return Plain::NOT_PLAIN;
        }
    }
    blanks();
    return p == end ? Plain::DONE : Plain::NOT_PLAIN;
}

} // namespace

bool MDMessageReader::convert_flat(std::string_view line, MD::MD_Message& msg,
                                   std::string& topic_out)
{
    {
        FlatRecord record(msg, t_name_cache);
        switch (scan_plain(line, record)) {
        case Plain::DONE:
            return record.topic(topic_out);
        case Plain::DECLINED:
            return false;
        case Plain::NOT_PLAIN:
            break;
        }
    }
    // Escapes, or a text that may not parse at all: the parse decides, over a copy it writes
    // its strings into. In place a text ends at its first NUL, which JSON never holds raw.
    if (std::memchr(line.data(), '\0', line.size()) != nullptr)
        return false;
    msg.clear();
    thread_local std::string text;
    text.assign(line);
    // Kept from line to line: the iterative parse keeps its states on a stack of its own.
    thread_local rapidjson::Reader reader;
    FlatRecord record(msg, t_name_cache);
    FlatEvents events(record);
    rapidjson::InsituStringStream in(text.data());
    // Parsed with the document's own flags, so that both take exactly the same texts.
    reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(in, events);
    return !reader.HasParseError() && record.topic(topic_out);
}

void MDMessageReader::destroy_resources()
{
    MD::MD_FieldMap::destroy();
}

namespace {

// The blocks a thread writes the messages of its runs into. A run's messages lie back to back
// in one block, behind room for the BYTES frame's head, and stay there: the frame holds the
// block, and the cache keeps holding it once it has linked the messages, so that the thread
// that fills the cache never copies or even reads them. The blocks are large and made present
// at once, so that their pages cost no fault each; a new block is twice the last, within
// bounds, so that a thread that converts little leaves little room unused.
class RunBytes {
public:
    void begin_run()
    {
        m_run = m_used + MessageFiltered::BYTES_HEAD;
        m_used = m_run;
        if (m_block == nullptr || m_used > m_capacity)
            grow(0);
    }

    void add(const unsigned char* bytes, uint32_t size)
    {
        if (m_capacity - m_used < size)
            grow(size);
        char* const at = m_block.get() + m_used;
        std::memcpy(at, bytes, size);
        m_used += size;
    }

    zmq::message_t frame()
    {
        return MessageFiltered::bytes_frame(m_block, m_block.get() + m_run, m_used - m_run);
    }

private:
    static constexpr size_t MIN_BLOCK = 64 * 1024;
    static constexpr size_t MAX_BLOCK = 2 * 1024 * 1024;

    // A new block with room for the run so far and more bytes; the run moves over.
    void grow(size_t more)
    {
        const size_t head = MessageFiltered::BYTES_HEAD;
        const size_t run = m_block == nullptr ? 0 : m_used - m_run;
        const size_t need = head + run + more;
        const size_t capacity = std::max(std::clamp(2 * m_capacity, MIN_BLOCK, MAX_BLOCK), need);
        std::shared_ptr<char> block = new_block(capacity);
        if (run != 0)
            std::memcpy(block.get() + head, m_block.get() + m_run, run);
        m_block = std::move(block);
        m_capacity = capacity;
        m_run = head;
        m_used = head + run;
    }

    std::shared_ptr<char> m_block;
    size_t m_capacity = 0;
    size_t m_used = 0;
    size_t m_run = 0; // where the run in hand starts
};

// Gathers the converted lines of a run into the RUN and BYTES frames of a MessageFiltered,
// each distinct topic once.
class RunPacker {
public:
    void begin()
    {
        m_topic_sizes.clear();
        m_topic_offsets.clear();
        m_line_table.clear();
        m_topic_texts.clear();
        m_last_topic = 0;
        m_bytes.begin_run();
    }

    void add(const std::string& topic, const unsigned char* bytes, uint32_t size)
    {
        m_line_table.push_back(topic_place(topic));
        m_line_table.push_back(size);
        m_bytes.add(bytes, size);
    }

    // Appends the RUN and BYTES frames to msg.
    void add_frames(zmq::multipart_t& msg, uint32_t first, uint32_t batch)
    {
        const uint32_t head[] = {first, batch, static_cast<uint32_t>(m_line_table.size() / 2),
                                 static_cast<uint32_t>(m_topic_sizes.size())};
        const size_t topic_table = m_topic_sizes.size() * sizeof(uint32_t);
        const size_t line_table = m_line_table.size() * sizeof(uint32_t);
        const size_t run_size = sizeof head + topic_table + line_table + m_topic_texts.size();
        char* at = m_tables.room(run_size);
        const auto put = [&at](const void* from, size_t size) {
            if (size != 0)
                std::memcpy(at, from, size);
            at += size;
        };
        put(head, sizeof head);
        put(m_topic_sizes.data(), topic_table);
        put(m_line_table.data(), line_table);
        put(m_topic_texts.data(), m_topic_texts.size());
        zmq::message_t run = m_tables.frame(run_size);
        zmq::message_t bytes = m_bytes.frame();
        msg.add(std::move(run));
        msg.add(std::move(bytes));
    }

private:
    // The topic's place among those of the run, added when new. Lines of one topic often
    // follow each other, so the last place found is tried first.
    uint32_t topic_place(const std::string& topic)
    {
        const auto matches = [&](uint32_t place) {
            return m_topic_sizes[place] == topic.size() &&
                   std::memcmp(m_topic_texts.data() + m_topic_offsets[place], topic.data(),
                               topic.size()) == 0;
        };
        const auto count = static_cast<uint32_t>(m_topic_sizes.size());
        if (m_last_topic < count && matches(m_last_topic))
            return m_last_topic;
        for (uint32_t place = 0; place < count; ++place)
            if (matches(place))
                return m_last_topic = place;
        m_topic_sizes.push_back(static_cast<uint32_t>(topic.size()));
        m_topic_offsets.push_back(static_cast<uint32_t>(m_topic_texts.size()));
        m_topic_texts += topic;
        return m_last_topic = count;
    }

    std::vector<uint32_t> m_topic_sizes;
    std::vector<uint32_t> m_topic_offsets;
    std::vector<uint32_t> m_line_table; // topic place and message size of each line
    std::string m_topic_texts;
    uint32_t m_last_topic = 0;
    RunBytes m_bytes;
    // The RUN frames: the collector closes them.
    FrameArena m_tables;
};

// A line that does not convert, as an error quotes it: a recorded line may be up to
// startup_options::MAX_LINE_BYTES long, more than a log line should show.
constexpr size_t QUOTED_BYTES = 300;

struct Quoted {
    std::string_view line;
};

std::ostream& operator<<(std::ostream& out, Quoted quoted)
{
    if (quoted.line.size() <= QUOTED_BYTES)
        return out << quoted.line;
    return out << quoted.line.substr(0, QUOTED_BYTES) << "... (" << quoted.line.size()
               << " bytes)";
}

// Where a line of a run lies, for an error that names it; nothing when the run's origin is
// not known. Only a line that fails is placed: the line feeds before it in the run are
// counted then, not for every line.
struct Place {
    const LineOrigin* run_origin;
    const char* run_start;
    std::string_view line;
};

std::ostream& operator<<(std::ostream& out, Place place)
{
    if (place.run_origin == nullptr || place.run_origin->line == 0 || place.run_start == nullptr)
        return out;
    const auto feeds = std::count(place.run_start, place.line.data(), '\n');
    return out << " [data file " << place.run_origin->file << ", line "
               << place.run_origin->line + static_cast<uint64_t>(feeds) << "]";
}

} // namespace

bool MessageFiltered::from_raw(zmq::multipart_t& msg_raw, MD::MD_Message::Allocator& alloc)
{
    if (msg_raw.size() != MessageRaw::COUNT) {
        VORN_ERROR("Received raw msg with " << msg_raw.size()
                                            << "frames, expected: " << MessageRaw::COUNT);
        return false;
    }
    // Kept from line to line, so that taking a line costs no allocation once the longest
    // line (and run) has been seen.
    thread_local std::string line;
    thread_local std::string topic;
    thread_local std::vector<uint32_t> sizes;
    thread_local RunPacker packer;
    const zmq::message_t& json = msg_raw[MessageRaw::JSON];
    uint32_t first = 0;
    uint32_t batch = 0;
    LineOrigin origin;
    if (!MessageRaw::run(msg_raw, first, batch, sizes, &origin)) {
        // The one-line form: its index frame goes over as it is.
        line.assign(json.data<char>(), json.size());
        std::unique_ptr<MD::MD_Message> msg = std::make_unique<MD::mInt>(alloc);
        if (!convert_json(line, msg, topic))
            return false;
        m_message.addmem(topic.data(), topic.size());
        m_message.addmem(msg->getBinary(), msg->getSize());
        m_message.add(std::move(msg_raw[MessageRaw::INDEX]));
        return true;
    }
    packer.begin();
    const char* at = json.data<char>();
    // One message for the run, emptied for each line: its bytes are copied out before the
    // next line, and making and releasing a message costs more than emptying one.
    std::unique_ptr<MD::MD_Message> msg = std::make_unique<MD::mInt>(alloc);
    for (size_t line_of_run = 0; line_of_run < sizes.size(); ++line_of_run) {
        if (line_of_run != 0)
            msg->clear();
        const uint32_t size = sizes[line_of_run];
        // A run straight from the file reaches from each line to the next, white space and
        // blank lines between them included.
        if (!convert_text(trimmed_record({at, size}), msg, topic, &origin,
                          json.data<char>()))
            return false;
        at += size;
        packer.add(topic, msg->getBinary(), msg->getSize());
    }
    packer.add_frames(m_message, first, batch);
    return true;
}

bool MessageFiltered::convert_json(const std::string& json_str, std::unique_ptr<MD::MD_Message>& msg,
                                   std::string& topic)
{
    return convert_text(json_str, msg, topic);
}

bool MessageFiltered::convert_text(std::string_view json_str, std::unique_ptr<MD::MD_Message>& msg,
                                   std::string& topic, const LineOrigin* run_origin,
                                   const char* run_start)
{
    // Parsed in place in a copy of this thread's, so that strings are not copied once more;
    // json_str stays intact for the messages below. The values of a line fit this thread's
    // buffer, so a parse takes no heap chunk: a fresh 64 KiB chunk per line, given back at
    // once, makes the allocator grow and shrink its heap for every line.
    thread_local std::string text;
    thread_local char value_buffer[16 * 1024];
    thread_local std::string built;
    // The usual record goes through in one pass; the document path takes every other one, and
    // writes every log line a record's conversion has.
    if (msg && msg->empty() && !fields_traced()) {
        if (MDMessageReader::convert_flat(json_str, *msg, topic))
            return true;
        msg->clear();
    }
    text.assign(json_str);
    // In place the text ends at its first NUL, which JSON never holds raw: a line with one
    // must be refused, not read up to it.
    const bool has_nul = std::memchr(json_str.data(), '\0', json_str.size()) != nullptr;
    rapidjson::MemoryPoolAllocator<> values(value_buffer, sizeof value_buffer);
    rapidjson::Document json(&values);
    // Iterative parsing keeps the Filter thread's stack flat however deep a line nests.
    if (!has_nul)
        json.ParseInsitu<rapidjson::kParseIterativeFlag>(text.data());
    if (has_nul || json.HasParseError()) {
        VORN_ERROR("Received invalid json: " << Quoted{json_str}
                                             << Place{run_origin, run_start, json_str});
        return false;
    }
    if (!MDMessageReader::build_topic(json, built)) {
        VORN_ERROR("Unable to build topic with " << Quoted{json_str}
                                                 << Place{run_origin, run_start, json_str});
        return false;
    }
    if (!MDMessageReader::create_md_message(json, msg)) {
        VORN_ERROR("Unable to construct MD Message");
        return false;
    }
    topic.assign(built);
    return true;
}

} // namespace replay
