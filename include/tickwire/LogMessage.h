#pragma once

#include "tickwire/Export.h"

#include <cstdint>
#include <string>

namespace Korvane::Datafeed {

class LogMessageImpl;

// One log record of the library, as the logging callback receives it. The records the callback
// is given live only for the length of the call: copy those it keeps (copies are independent).
class TICKWIRE_EXPORT LogMessage {
public:
    // Empty texts, all numbers 0.
    LogMessage();
    // Copy every field; a copy is independent of its original.
    LogMessage(const LogMessage& other);
    LogMessage& operator=(const LogMessage& other);
    ~LogMessage();

    // Base name of the source file of the log statement.
    const std::string& get_filename() const;
    // The text as the log statement built it; a verbose (category) line begins with its
    // category's prefix.
    const std::string& get_text() const;
    // Id of the thread that logged.
    uint64_t get_thread_id() const;
    // Seconds since the Unix epoch; get_microseconds() is the part below the second.
    int64_t get_time() const;
    // 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 PANIC, 6 NONE; 0 for a raw record.
    int get_level() const;
    // Source line of the log statement.
    int get_line_number() const;
    int get_microseconds() const;

private:
    friend class LogMessageImpl;
    LogMessageImpl* m_impl;
};

} // namespace Korvane::Datafeed
