#pragma once

#include "tickwire/Export.h"

#include <cstdint>
#include <string>

namespace Korvane::Datafeed {

class LogMessageImpl;

// One log record of the library, as the logging callback receives it.
class TICKWIRE_EXPORT LogMessage {
public:
    // Empty texts, all numbers 0.
    LogMessage();
    LogMessage(const LogMessage& other);
    LogMessage& operator=(const LogMessage& other);
    ~LogMessage();

    // Base name of the source file of the log statement.
    const std::string& get_filename() const;
    const std::string& get_text() const;
    uint64_t get_thread_id() const;
    // Seconds since the Unix epoch; get_microseconds() is the part below the second.
    int64_t get_time() const;
    // 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 PANIC, 6 NONE; 0 for a raw record.
    int get_level() const;
    int get_line_number() const;
    int get_microseconds() const;

private:
    friend class LogMessageImpl;
    LogMessageImpl* m_impl;
};

} // namespace Korvane::Datafeed
