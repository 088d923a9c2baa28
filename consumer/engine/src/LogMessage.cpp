/*
 * Copies a vorn logger record into a LogMessage, whose fields live behind an implementation
 * pointer that the LogMessage owns and deletes. The getters read that pointer. Copy construction
 * allocates a fresh implementation, and assignment copies values into the existing one.
 */
#include "private/LogMessageImpl.h"

namespace Korvane::Datafeed {

LogMessageImpl::LogMessageImpl(const vorn::Logger::Message& record)
    : file_name(record.m_file),
      text(record.m_msg),
      thread_id(static_cast<uint64_t>(record.m_tid)),
      time(static_cast<int64_t>(record.m_time)),
      level(convert_from_vorn(record.m_level)),
      line_number(record.m_line),
      microseconds(static_cast<int>(record.m_time_us))
{
}

void LogMessageImpl::copy_values(LogMessage& target, const vorn::Logger::Message& record)
{
    // The new record is built before the old one is deleted, so a failing allocation or
    // constructor leaves target with its previous values and a valid pointer.
    LogMessageImpl* fresh = new LogMessageImpl(record);
    delete target.m_impl;
    target.m_impl = fresh;
}

int LogMessageImpl::convert_from_vorn(vorn::LogLevel level)
{
    const int value = static_cast<int>(level);
    // Any level outside vorn's DEBUG..NONE range is stored as 0.
    return value >= vorn::VORN_LOG_DEBUG && value <= vorn::VORN_LOG_NONE ? value : 0;
}

LogMessage::LogMessage() : m_impl(new LogMessageImpl) {}
LogMessage::LogMessage(const LogMessage& other) : m_impl(new LogMessageImpl(*other.m_impl)) {}

LogMessage& LogMessage::operator=(const LogMessage& other)
{
    if (this != &other)
        *m_impl = *other.m_impl;
    return *this;
}

LogMessage::~LogMessage() { delete m_impl; }

const std::string& LogMessage::get_filename() const { return m_impl->file_name; }
const std::string& LogMessage::get_text() const { return m_impl->text; }
uint64_t LogMessage::get_thread_id() const { return m_impl->thread_id; }
int64_t LogMessage::get_time() const { return m_impl->time; }
int LogMessage::get_level() const { return m_impl->level; }
int LogMessage::get_line_number() const { return m_impl->line_number; }
int LogMessage::get_microseconds() const { return m_impl->microseconds; }

} // namespace Korvane::Datafeed
