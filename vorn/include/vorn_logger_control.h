// Run-time control of the logger. LOGGER_* environment variables are applied when the library
// is loaded and again at every Logger::open; while a log is open the logger also takes the
// commands LOGGER.DEBUG, LOGGER.DEBUG_ALL, LOGGER.PRINT, LOGGER.CLEAR, LOGGER.SEVERITY,
// LOGGER.LIMIT, LOGGER.OPEN, LOGGER.TSTAMP, LOGGER.THREAD_ID and LOGGER.LINE_NUM from other
// processes of the host over the post office, and answers each one. Since any process of the
// host may send them, LOGGER.OPEN opens only a file in the directory of the log file that the
// program itself opened with Logger::open, and nothing while it has none; other paths are
// refused with a WARN. Logger::open itself may open any path.
//
// LOGGER_NO_POSTOFFICE (first character '1', or "true") keeps the logger off the post office
// and leaves the LOGGER_<command> variables unapplied; LOGGER_DEBUG_<category> still applies.
#pragma once

#include <string>
#include <type_traits>

namespace vorn {

// False when LOGGER_NO_POSTOFFICE is set; each such answer also writes a notice to standard
// error.
bool use_post();

// "false"/"no" and "true"/"yes" in any case; any other text is read as a decimal integer
// (strtol), true when not 0. Null is false.
bool to_bool_helper(const char* text);

std::string to_upper(const std::string& s);

template <class T>
    requires std::is_integral_v<T>
std::string to_string(const T& value)
{
    return std::to_string(value);
}

} // namespace vorn
