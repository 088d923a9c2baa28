/*
 * Holds one log record's source position, text, thread, time and level behind the public
 * LogMessage. The constructor or copy_values fills it from the runtime logger's record,
 * convert_from_vorn turns that logger's level into an int, and of reads the fields back.
 */
#pragma once

#include "tickwire/LogMessage.h"

#include "vorn_Logger.h"

#include <cstdint>
#include <string>

namespace Korvane::Datafeed {

class LogMessageImpl {
public:
    LogMessageImpl() = default;
    explicit LogMessageImpl(const vorn::Logger::Message& record);

    // Replaces the target's record with one holding the runtime logger's record.
    static void copy_values(LogMessage& target, const vorn::Logger::Message& record);
    static int convert_from_vorn(vorn::LogLevel level);

    static const LogMessageImpl& of(const LogMessage& message) { return *message.m_impl; }

    std::string file_name;
    std::string text;
    uint64_t thread_id = 0;
    int64_t time = 0;
    int level = 0;
    int line_number = 0;
    int microseconds = 0;
};

} // namespace Korvane::Datafeed
