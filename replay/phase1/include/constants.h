// Start-up constants of the replay server: thread names, in-process endpoints and the defaults
// and limits of the command line. Set before main runs and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace startup_options {

inline const std::string DEFAULT_LOG_FILE_NAME = "replay_log.txt";

// Phase 1 threads and endpoints.
inline const std::string FILE_CH_NAME = "File";
inline const std::string FILTER_CH_NAME = "Filter "; // followed by the filter's index, from 0
inline const std::string FILE_MKDT_CH_NAME = "File Market Data";
// The system takes thread names of at most 15 characters; the collector's own is longer.
inline const std::string FILE_MKDT_THREAD_NAME = "File Mkt Data";
inline const std::string RAW_ADDR = "inproc://raw";
inline const std::string FILTER_ADDR = "inproc://filter";
inline const std::string QUEUE_SENT_ADDR = "inproc://queue_sent_control";
inline const std::string TERMINATE_ADDR = "inproc://terminate";

// Phase 2 threads and endpoints.
inline const std::string CONTROL_CH_NAME = "Control Channel";
inline const std::string PUB_CH_NAME = "Publisher "; // followed by the publisher's number, from 1
inline const std::string INTERNAL_ROUTER_ADDR = "inproc://internal_ctrl_router";

// Marks a topic without a publisher port; never a usable port.
constexpr uint16_t NONE_PORT = 0;
constexpr uint8_t MIN_PUBLISHER = 1;
constexpr uint8_t MAX_PUBLISHER = 4;

constexpr bool DEFAULT_VERBOSE = false;
constexpr bool DEFAULT_LOG_FILE = false;
constexpr bool DEFAULT_LOG_APPEND = false;

// One publisher streams this many messages per second, so the speed comes in these steps.
constexpr uint32_t SPEED_INTERVAL = 250000;
constexpr uint32_t MIN_SPEED = 250000;
constexpr uint32_t MAX_SPEED = 1000000;

constexpr size_t DEFAULT_REPLAY = 1;
constexpr size_t DEFAULT_LOG_LEVEL = 2; // INFO
constexpr size_t DEFAULT_THREADS = 10;
constexpr size_t DEFAULT_QUEUE_SIZE = 500;
constexpr int DEFAULT_HWM = 3000000;
// A publisher's send high-water mark is five times the option's value and must fit an int.
constexpr int MAX_HWM = 2147483647 / 5;

// Most messages a publisher sends in one pass of its send loop.
constexpr unsigned int DEFAULT_BATCH = 10000;

// Longest recorded line read from a data file, in bytes. A record is one flat JSON object of
// string members, typically a few hundred bytes; 1 MiB leaves room for more than a dozen string
// fields of the message library's longest (65535 bytes), while a file without line feeds (a
// device, a corrupt file) is refused instead of growing one line without end.
constexpr size_t MAX_LINE_BYTES = 1024 * 1024;
// Largest frame a peer may send to the TCP control port; a larger one drops that peer. A
// subscribe request is its topic and about 200 bytes of other members, and a topic is never
// longer than the recorded line it came from, so twice the line bound admits a request for any
// recorded topic.
constexpr int64_t MAX_CONTROL_FRAME_BYTES = 2 * static_cast<int64_t>(MAX_LINE_BYTES);
// Largest frame a peer may send to a publisher port; a larger one drops that peer. Clients
// send only subscriptions there: one byte and a 36-character one-time topic. 4 KiB leaves
// room for any other subscription a client may send, which the server ignores.
constexpr int64_t MAX_SUBSCRIPTION_FRAME_BYTES = 4096;

} // namespace startup_options
