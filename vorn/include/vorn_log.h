// Log statements. The arguments are a stream expression:
//
//     VORN_INFO("subscribed " << topic << " on port " << port);
//     VORN_CATDEBUG(vorn::DEB_TRACE, "state " << state);
//
// The threshold (and for VORN_CATDEBUG the category mask) is tested before anything is built,
// so a statement below the threshold formats no text and makes no record. Records are queued to
// the writer thread while a log file is open with asynchronous logging, else written at once.
//
// Wide text (std::wstring, wchar_t) is converted by the inserters of vorn::Detail::VornOStream,
// which a statement makes visible; code in a namespace that declares an operator<< of its own
// hides them and adds `using vorn::Detail::VornOStream::operator<<;` where it logs wide text.
#pragma once

#include "vorn_Logger.h"
#include "vorn_os_utils.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

#define VORN_LOG_BUILD_AND_(level, handoff, ...)                                                   \
    do {                                                                                           \
        using namespace ::vorn::Detail::VornOStream;                                               \
        ::std::ostringstream vorn_log_os_;                                                         \
        ::vorn::Detail::VornOStream::_vorn_log_context(vorn_log_os_) << __VA_ARGS__;               \
        handoff(::vorn::Logger::Message(vorn_log_os_.str(), (level), __FILE__, __LINE__));         \
    } while (0)

// A statement at a level chosen at run time.
#define VORN_LOG(level, ...)                                                                       \
    do {                                                                                           \
        const ::vorn::LogLevel vorn_log_level_ = (level);                                          \
        if (::vorn::g_currloglevel.load(::std::memory_order_relaxed) <= vorn_log_level_)           \
            VORN_LOG_BUILD_AND_(vorn_log_level_, ::vorn::Logger::log_async_p, __VA_ARGS__);        \
    } while (0)

#define VORN_RAW(...) VORN_LOG(::vorn::VORN_LOG_RAW, __VA_ARGS__)
#define VORN_DEBUG(...) VORN_LOG(::vorn::VORN_LOG_DEBUG, __VA_ARGS__)
#define VORN_INFO(...) VORN_LOG(::vorn::VORN_LOG_INFO, __VA_ARGS__)
#define VORN_WARN(...) VORN_LOG(::vorn::VORN_LOG_WARN, __VA_ARGS__)
#define VORN_ERROR(...) VORN_LOG(::vorn::VORN_LOG_ERROR, __VA_ARGS__)

// Written at once on the calling thread (not queued), then the process exits with status 1,
// also when the threshold suppressed the line.
#define VORN_PANIC(...)                                                                            \
    do {                                                                                           \
        if (::vorn::g_currloglevel.load(::std::memory_order_relaxed) <= ::vorn::VORN_LOG_PANIC)    \
            VORN_LOG_BUILD_AND_(::vorn::VORN_LOG_PANIC, ::vorn::Logger::log_now_p, __VA_ARGS__);   \
        ::std::exit(1);                                                                            \
    } while (0)

// A PANIC line written as VORN_PANIC writes it, after which the process goes on: for code that
// runs inside another program (a library), where ending the process is the program's choice and
// the caller reports the failure instead.
#define VORN_PANIC_NOEXIT(...)                                                                     \
    do {                                                                                           \
        if (::vorn::g_currloglevel.load(::std::memory_order_relaxed) <= ::vorn::VORN_LOG_PANIC)    \
            VORN_LOG_BUILD_AND_(::vorn::VORN_LOG_PANIC, ::vorn::Logger::log_now_p, __VA_ARGS__);   \
    } while (0)

// A DEBUG line of one debug category, written only while the category is on; its text starts
// with "cat:<name> ".
#define VORN_CATDEBUG(category, ...)                                                               \
    do {                                                                                           \
        const ::vorn::DebugCategory vorn_log_cat_ = (category);                                    \
        const ::std::uint32_t vorn_log_flags_ =                                                    \
            ::vorn::g_logDebugFlags.load(::std::memory_order_relaxed);                             \
        if (vorn_log_flags_ != 0 && (vorn_log_flags_ & vorn_log_cat_) != 0 &&                      \
            ::vorn::g_currloglevel.load(::std::memory_order_relaxed) <= ::vorn::VORN_LOG_DEBUG)    \
            VORN_LOG_BUILD_AND_(::vorn::VORN_LOG_DEBUG, ::vorn::Logger::log_async_p,               \
                                ::vorn::Logger::to_string(vorn_log_cat_, ::std::string())          \
                                    << __VA_ARGS__);                                               \
    } while (0)
