// Record conversion: one recorded line (a JSON object) becomes a topic and a market-data
// message, over the process-wide field map and the white list.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <rapidjson/fwd.h>

namespace MD {
class MD_Message;
namespace FIELDS {
struct field_rec;
} // namespace FIELDS
} // namespace MD

namespace replay {

// Names the field map must define. The last four are also the members of a recorded line
// that make up its topic.
inline const std::string QVD_SEQ_NUM = "QVD_SEQ_NUM";
inline const std::string ISO_CODE = "ISO_CODE";
inline const std::string VENDOR_SYMBOL = "VENDOR_SYMBOL";
inline const std::string PRODUCT = "PRODUCT";
inline const std::string SECURITY_TYPE = "SECURITY_TYPE";

// The four members of a record that make up its topic.
enum TopicPart : int { TOPIC_ISO, TOPIC_VENDOR, TOPIC_PRODUCT, TOPIC_SECURITY, TOPIC_PARTS };
// The part that a member name (its full length, NULs and all) names; TOPIC_PARTS for none.
int topic_part(std::string_view name);

// Static functions over the process-wide field map (MD::MD_FieldMap::instance()) and the
// white list (replay::m_white_list). The start-up functions run once, before any thread reads
// either; the conversion functions then run on several threads at once without a lock.
class MDMessageReader {
public:
    // Replaces the field map's content with the text field map found as a configuration file,
    // and checks that it names the five required fields. False after ERROR lines.
    static bool set_field_map(const char* field_map_file);
    // Loads the white list (WhiteList::load_file).
    static bool create_filter(const char* white_list_file);
    // Every white-listed id must be a field of the field map. False after an ERROR line that
    // names the first id without a field; true for an empty white list.
    static bool check_valid_resources();

    // The topic of a record: "<PRODUCT>|<SECURITY_TYPE>|<ISO_CODE>|<VENDOR_SYMBOL>|", the
    // product as a decimal integer and the other three exactly as they stand. False when the
    // record is not an object, lacks one of the four members or holds one as another value
    // than a string (nothing logged), or when the product is not an int (ERROR line).
    static bool build_topic(const rapidjson::Document& json, std::string& topic_out);

    // Adds to in_msg, in member order, every member that the field map knows and the white list
    // admits (an empty list admits all), converted by the field's type. A member whose value
    // does not convert or cannot be added costs only that field (ERROR and/or WARN line).
    // Always true.
    static bool create_md_message(const rapidjson::Document& json,
                                  std::unique_ptr<MD::MD_Message>& in_msg);

    // The topic and the fields of a record in one pass over its text, with no document built:
    // the same topic and fields as build_topic and create_md_message give, for the records they
    // convert without a log line. Any other record (nested values, values other than strings, a
    // parse error, a missing topic member, a value that does not convert, a date-time, ...)
    // gives false with nothing logged and msg holding some of its fields; the caller then
    // empties msg and converts the record through the document. msg must be empty, and no
    // debug category may trace fields (whose lines only the document path writes).
    static bool convert_flat(std::string_view line, MD::MD_Message& msg, std::string& topic_out);

    // Releases the process-wide field map; nothing may read it afterwards.
    static void destroy_resources();

    // While one lives on a thread, create_md_message on that thread remembers the field that
    // each member name found (or that it found none or the white list refused it), so that a
    // name costs one hash lookup instead of a search of the field map's name index. A Filter
    // holds one for its whole run: the field map and the white list do not change meanwhile.
    class NameCache {
    public:
        NameCache();
        ~NameCache();
        NameCache(const NameCache&) = delete;
        NameCache& operator=(const NameCache&) = delete;

        // The field for name, admitted by the white list; null when there is none.
        const MD::FIELDS::field_rec* find(std::string_view name);
        // The same for the members of a line, named one after another after begin_line().
        // Lines of a recording repeat a few sequences of names, so each name remembers the
        // one that followed it last time, and a name that follows as before costs one compare
        // instead of a hash lookup.
        void begin_line() { m_last = nullptr; }
        const MD::FIELDS::field_rec* next(std::string_view name);

        // What a member name stands for: its admitted field (null for none) and which of the
        // topic's four members it names (TOPIC_PARTS for none).
        struct Member {
            const MD::FIELDS::field_rec* field = nullptr;
            int topic_part = 0;
        };
        // next() with the topic part as well.
        Member next_member(std::string_view name);

    private:
        struct Hash {
            using is_transparent = void;
            size_t operator()(std::string_view text) const
            {
                return std::hash<std::string_view>{}(text);
            }
        };
        // Names beyond this many are looked up each time: a recording with ever new names
        // must not grow the cache without end.
        static constexpr size_t MAX_NAMES = 4096;

        struct Entry {
            Member member;
            std::string_view name; // the key it is kept under
            Entry* next = nullptr; // the entry named after it last time
        };
        // The entry of name, made when new; null when the cache is full.
        Entry* entry(std::string_view name);
        // The entry that follows the last, as next() finds it; null when the cache is full.
        Entry* step(std::string_view name);

        std::unordered_map<std::string, Entry, Hash, std::equal_to<>> m_fields;
        Entry* m_first = nullptr; // the entry that began the last line
        Entry* m_last = nullptr;  // the entry of the member before, in the line in hand
        NameCache* m_outer;
    };
};

} // namespace replay
