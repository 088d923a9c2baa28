// Debug categories: the name table, the per-category filters and the operations on them.
#include "vorn_Logger.h"
#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_string_utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn {

using namespace Detail;

namespace {

// One row of the name table: the name after "DEB_" and its mask value. Lookups compare names
// exactly, including case.
struct DebCat {
    const char* category; // name without "DEB_"
    DebugCategory bit_number;
};

// Entry i (1..32) holds bit i-1, so the name of the lowest bit of m is entry ffs(m). Loops
// start at entry 1 and stop at the terminator.
const DebCat _deb_categories[36] = {
    {"NONE", DEB_NONE},
    {"INIT", DEB_INIT},
    {"TRACE", DEB_TRACE},
    {"INPUT", DEB_INPUT},
    {"SOCKET_IN", DEB_SOCKET_IN},
    {"QUEUE_IN", DEB_QUEUE_IN},
    {"OUTPUT", DEB_OUTPUT},
    {"SOCKET_OUT", DEB_SOCKET_OUT},
    {"QUEUE_OUT", DEB_QUEUE_OUT},
    {"MAIN", DEB_MAIN},
    {"MSG_INQ", DEB_MSG_INQ},
    {"MSG_RESP", DEB_MSG_RESP},
    {"MSG_UPD", DEB_MSG_UPD},
    {"MSG_IN", DEB_MSG_IN},
    {"MSG_OUT", DEB_MSG_OUT},
    {"TIMER", DEB_TIMER},
    {"TIMER_Q", DEB_TIMER_Q},
    {"DB_LOOKUP", DEB_DB_LOOKUP},
    {"DB_UPDATE", DEB_DB_UPDATE},
    {"DB_DELETE", DEB_DB_DELETE},
    {"DB_INSERT", DEB_DB_INSERT},
    {"JOB1", DEB_JOB1},
    {"JOB2", DEB_JOB2},
    {"RESV0", DEB_RESV0},
    {"RESV1", DEB_RESV1},
    {"RESV2", DEB_RESV2},
    {"RESV3", DEB_RESV3},
    {"RESV4", DEB_RESV4},
    {"RESV5", DEB_RESV5},
    {"RESV6", DEB_RESV6},
    {"RESV7", DEB_RESV7},
    {"APP", DEB_APP},
    {"OPEN", DEB_OPEN},
    {"DB_ALL", DEB_DB_ALL},
    {"ALL", DEB_ALL},
    {"", DEB_NONE},
};

// Guarded by the logger lock; indexed by bit number.
char* _logfilters[MAX_DEBUG_CATEGORIES] = {};
// Description text for each bit, set by set_filt_info and listed by PRINT. It plays no part in
// matching. Both arrays hold strdup copies released with free.
char* _logfilterinfo[MAX_DEBUG_CATEGORIES] = {};

// Returns the 1-based position of the lowest set bit, or 0 for an empty mask. For example, 0x4
// gives 3. The filter arrays are indexed with one less; _deb_categories is indexed with the value
// as it is.
int lowest_bit(DebugCategory category)
{
    return ffs(static_cast<int>(static_cast<uint32_t>(category)));
}

std::string upper(const std::string& s)
{
    std::string out(s);
    for (char& ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
}

bool is_space(char ch)
{
    return std::isspace(static_cast<unsigned char>(ch)) != 0;
}

const std::string kDashes(45, '-');

} // namespace

// Nulls each slot after freeing it, so a later free or lookup finds nothing.
void Detail::free_debug_filters_locked()
{
    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        std::free(_logfilters[i]);
        std::free(_logfilterinfo[i]);
        _logfilters[i] = nullptr;
        _logfilterinfo[i] = nullptr;
    }
}

// Enables DEB_APP, with no filter.
void Logger::set_debug()
{
    set_debug(DEB_APP);
}

void Logger::set_debug(DebugCategory mask)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    // Each category in mask loses its filter. With no filter, is_debug(category, text) returns 0,
    // while is_debug(category) still reports the category as enabled.
    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        if ((mask & (1u << i)) == 0)
            continue;
        std::free(_logfilters[i]);
        _logfilters[i] = nullptr;
        VORN_INFO("Debug set for category: " << _deb_categories[i + 1].category);
    }
    // The flags are atomic, so the lock-free readers below see the change.
    g_logDebugFlags.fetch_or(mask, std::memory_order_relaxed);
}

void Logger::set_debug(DebugCategory mask, const std::string& filter)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const std::string f = upper(filter);
    uint32_t applied = 0;
    // Each bit gets its own upper-cased copy of the filter, because is_debug upper-cases the text
    // before calling multisubjcmp.
    for (int i = 0; i < MAX_DEBUG_CATEGORIES; ++i) {
        if ((mask & (1u << i)) == 0)
            continue;
        char* copy = strdup(f.c_str());
        if (copy == nullptr) {
            VORN_ERROR("Logger::set_debug malloc err:" << errno);
            // When allocation fails the loop stops, and only the categories that already got a
            // filter are enabled.
            break;
        }
        std::free(_logfilters[i]);
        _logfilters[i] = copy;
        applied |= 1u << i;
        VORN_INFO("Debug set for cat: " << _deb_categories[i + 1].category << " filt: " << f);
    }
    g_logDebugFlags.fetch_or(applied, std::memory_order_relaxed);
}

// Returns the overlap of category with the enabled flags, or 0 when there is none, when no filter
// is set or when the text does not match. Only the filter of category's lowest bit is consulted. A
// nonzero overlap implies a nonzero category, so b is at least 1.
unsigned Logger::is_debug(DebugCategory category, const std::string& text)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const uint32_t r = category & g_logDebugFlags.load(std::memory_order_relaxed);
    if (r == 0)
        return 0;
    const int b = lowest_bit(category);
    const char* filter = _logfilters[b - 1];
    if (filter == nullptr)
        return 0;
    return multisubjcmp(upper(text).c_str(), filter) ? r : 0;
}

// Returns the whole enabled mask, read without the lock.
unsigned Logger::is_debug()
{
    return g_logDebugFlags.load(std::memory_order_relaxed);
}

unsigned Logger::is_debug(DebugCategory category)
{
    return category & g_logDebugFlags.load(std::memory_order_relaxed);
}

// Only the flags are reset; filters and descriptions stay allocated.
void Logger::clear_debug()
{
    g_logDebugFlags.store(0, std::memory_order_relaxed);
}

// Searches from entry 1 up to the terminator, so the combined names DB_ALL and ALL are found too.
// An unknown name logs an error and gives DEB_NONE.
DebugCategory Logger::category_to_enum(const std::string& name)
{
    for (int i = 1; _deb_categories[i].bit_number != DEB_NONE; ++i) {
        if (name == _deb_categories[i].category)
            return _deb_categories[i].bit_number;
    }
    VORN_ERROR("Invalid debug category: " << name);
    return DEB_NONE;
}

// Names only the lowest bit of category. For example, DEB_INIT gives "cat:INIT ", and an empty
// filter adds nothing.
std::string Logger::to_string(DebugCategory category, const std::string& filter)
{
    std::string out;
    if (category != DEB_NONE) {
        out += "cat:";
        out += _deb_categories[lowest_bit(category)].category;
        out += ' ';
    }
    if (!filter.empty()) {
        out += "flt:";
        out += filter;
        out += ' ';
    }
    return out;
}

// An empty category is ignored; the text is stored for the lowest bit only.
void Logger::set_filt_info(DebugCategory category, const std::string& text)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const int b = lowest_bit(category);
    if (b == 0)
        return;
    char* copy = strdup(text.c_str());
    if (copy == nullptr) {
        VORN_ERROR("Logger::set_filt_info malloc err:" << errno);
        return;
    }
    std::free(_logfilterinfo[b - 1]);
    _logfilterinfo[b - 1] = copy;
}

void Logger::clr_filt_info(DebugCategory category)
{
    ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
    const int b = lowest_bit(category);
    if (b == 0)
        return;
    std::free(_logfilterinfo[b - 1]);
    _logfilterinfo[b - 1] = nullptr;
}

// Accepts "CLEAR", "PRINT", or an optional leading word beginning with "DEBUG" followed by a
// category and an optional filter. A body with nothing else enables DEB_APP.
std::string Logger::change_debug(const std::string& body)
{
    if (body == "CLEAR") {
        g_logDebugFlags.store(0, std::memory_order_relaxed);
        return "Debug's cleared";
    }
    if (body == "PRINT") {
        ScopedLock<pthread_mutex_t> lk(vorn_logger_lock);
        std::string out = "The following filter descriptions are defined\n" + kDashes + "\n";
        // The lock is held while the two arrays are read.
        for (int j = 0; j < MAX_DEBUG_CATEGORIES; ++j) {
            if (_logfilterinfo[j] != nullptr)
                out += std::string("  Debug Cat: ") + _deb_categories[j + 1].category +
                       "  Filt Info: [" + _logfilterinfo[j] + "]\n";
        }
        out += "\nThe following DEBUGS are set for this process\n" + kDashes + "\n";
        const uint32_t mask = g_logDebugFlags.load(std::memory_order_relaxed);
        // i counts bits from 1, so bit 0 is printed as "[1]".
        for (int i = 1; i <= MAX_DEBUG_CATEGORIES; ++i) {
            if ((mask & (1u << (i - 1))) == 0)
                continue;
            const char* filter = _logfilters[i - 1];
            out += std::string("  Debug Cat: ") + _deb_categories[i].category + "[" +
                   std::to_string(i) + "] " + " Filt: [" + (filter != nullptr ? filter : "{None}") +
                   "]\n";
        }
        return out;
    }

    size_t pos = 0;
    // The whole first word is skipped when it is longer than five characters and begins with
    // "DEBUG". So "DEBUG INPUT x", "DEBUGS INPUT x" and "INPUT x" act alike, while a bare "DEBUG"
    // is taken as the category word.
    if (body.size() > 5 && body.compare(0, 5, "DEBUG") == 0) {
        while (pos < body.size() && !is_space(body[pos]))
            ++pos;
    }
    while (pos < body.size() && is_space(body[pos]))
        ++pos;
    if (pos == body.size()) {
        set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }

    const size_t word_start = pos;
    while (pos < body.size() && !is_space(body[pos]))
        ++pos;
    const std::string word = body.substr(word_start, pos - word_start);
    while (pos < body.size() && is_space(body[pos]))
        ++pos;
    // The filter is the rest of the body after the blanks. It may contain blanks and keeps any
    // trailing ones.
    const std::string filter = body.substr(pos);

    const DebugCategory v = category_to_enum(word);
    if (v == DEB_NONE)
        return "Invalid debug category: DEB_" + word;
    if (!filter.empty()) {
        // For example, "DEBUG INPUT abc" sets DEB_INPUT with the filter "abc".
        set_debug(v, filter);
        return "Debug set for DEB_" + word + " filter: " + filter;
    }
    set_debug(v);
    return "Debug set for DEB_" + word;
}

} // namespace vorn
