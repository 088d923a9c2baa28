#include "program_driver.h"

#include "constants.h"
#include "file_channel_handler.h"
#include "file_market_data_channel_handler.h"
#include "filter_channel_handler.h"
#include "md_message_reader.h"
#include "message_priority_queue.h"
#include "replay_file_manager.h"
#include "sequence_number_field.h"
#include "streaming_run.h"

#include <MD_Message.h>
#include <vorn_Logger.h>
#include <vorn_log.h>
#include <vorn_os_utils.h>

#include <zmq.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace replay {
namespace {

const std::string DASHES(44, '-');

// One Phase 1 context holds every in-process socket of the pipeline.
constexpr int PHASE1_MAX_SOCKETS = 1023;
// Sockets of the pipeline besides the Filters': the File thread's four, the File Market Data
// thread's four, the driver's result socket and the short-lived stop socket of stop().
constexpr size_t PHASE1_FIXED_SOCKETS = 10;
// Each Filter's inbound, outbound and stop sockets.
constexpr size_t SOCKETS_PER_FILTER = 3;

template <class Container>
std::string container_text(const Container& c)
{
    std::ostringstream os;
    vorn::print_container(os, c);
    return os.str();
}

const char* yes_no(bool value)
{
    return value ? "true" : "false";
}

// Runs the Phase 1 threads until the collector reports and stops them again; true when the
// outcome arrived in result. Throws what a failed set-up throws.
bool run_pipeline(const ProgramArguments& args, ReplayFileManager& file_manager, Cache& cache,
                  zmq::multipart_t& result)
{
    // Every endpoint of Phase 1 is in-process, so the context needs no I/O thread.
    const auto context = std::make_shared<zmq::context_t>(0, PHASE1_MAX_SOCKETS);
    const auto queue_size = static_cast<unsigned>(args.m_queue_size);

    FileChannelHandler file(startup_options::FILE_CH_NAME, context, args.m_hwm,
                            startup_options::RAW_ADDR, startup_options::FILTER_ADDR,
                            startup_options::QUEUE_SENT_ADDR, file_manager, queue_size);
    std::vector<std::unique_ptr<FilterChannelHandler>> filters;
    filters.reserve(args.m_threads);
    for (size_t i = 0; i < args.m_threads; ++i)
        filters.push_back(std::make_unique<FilterChannelHandler>(
            startup_options::FILTER_CH_NAME + std::to_string(i), context,
            startup_options::RAW_ADDR, startup_options::FILTER_ADDR, args.m_hwm));
    FileMarketDataChannelHandler collector(
        startup_options::FILE_MKDT_CH_NAME, context, startup_options::FILTER_ADDR,
        startup_options::QUEUE_SENT_ADDR, startup_options::TERMINATE_ADDR, cache,
        args.m_hwm, queue_size);

    // Bound before any thread runs, so that the outcome always finds its reader.
    zmq::socket_t result_socket(*context, zmq::socket_type::pair);
    result_socket.bind(startup_options::TERMINATE_ADDR);

    VORN_INFO(DASHES);
    VORN_INFO("Starting Phase 1: processing all data from file.");
    file.start();
    for (auto& filter : filters)
        filter->start();
    collector.start();

    bool received = false;
    for (;;) {
        try {
            received = result.recv(result_socket);
            break;
        } catch (const zmq::error_t& e) {
            // A signal with a handler that returns interrupts the wait without ending it.
            if (e.num() == EINTR)
                continue;
            VORN_ERROR("Unable to receive message to terminate process that filters messages");
            break;
        }
    }
    result_socket.close();
    collector.stop();
    file.stop();
    for (auto& filter : filters)
        filter->stop();

    return received;
}

} // namespace

ProgramDriver::ProgramDriver() = default;

ProgramDriver::ProgramDriver(ProgramArguments args) : m_args(std::move(args)) {}

ProgramDriver::~ProgramDriver()
{
    VORN_INFO("Destroying resources.");
    MDMessageReader::destroy_resources();
    if (m_args.m_log_file) {
        VORN_INFO("Closing log file: " << m_args.m_log_file_name);
        vorn::Logger::close();
    }
    VORN_INFO("Exiting Application.");
}

bool ProgramDriver::read_program_arguments(int argc, const char* const* argv)
{
    return replay::read_program_arguments(argc, argv, m_args);
}

bool ProgramDriver::set_logging()
{
    vorn::Logger::log_level(static_cast<vorn::LogLevel>(m_args.m_log_level));
    if (m_args.m_log_level <= static_cast<size_t>(vorn::VORN_LOG_DEBUG))
        vorn::Logger::set_debug();
    if (m_args.m_log_trace) {
        vorn::Logger::set_debug(vorn::DEB_APP);
        vorn::Logger::set_debug(vorn::DEB_TRACE);
    }
    if (m_args.m_log_file) {
        VORN_INFO("Opening log file: " << m_args.m_log_file_name);
        const int rc = vorn::Logger::open(m_args.m_log_file_name, m_args.m_log_append);
        if (rc != 0) {
            VORN_ERROR("Unable to open log file " << m_args.m_log_file_name << ", error: " << rc);
            return false;
        }
    }
    return true;
}

bool ProgramDriver::check_inputs()
{
    return replay::check_inputs(m_args);
}

void ProgramDriver::log_inputs(const std::string& program_name) const
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    zmq_version(&major, &minor, &patch);
    VORN_INFO(DASHES);
    VORN_INFO("Korvane ");
    VORN_INFO("Starting process [" << program_name << "] with Replay Version " << "0.9.0");
    VORN_INFO("ZeroMQ Version              : " << major << "." << minor << "." << patch);
    VORN_INFO("Field Map Path              : " << m_args.m_field_map_path);
    VORN_INFO("White List Path             : " << m_args.m_white_list_path);
    VORN_INFO("(Data) Files Path           : " << container_text(m_args.m_file_path));
    VORN_INFO("Number of times to replay   : " << m_args.m_replay);
    VORN_INFO("Speed: #msg/sec             : " << m_args.m_speed);
    VORN_INFO("Log Level                   : " << m_args.m_log_level);
    VORN_INFO("Log Trace                   : " << yes_no(m_args.m_log_trace));
    VORN_INFO("Log to File                 : " << yes_no(m_args.m_log_file));
    if (m_args.m_log_file) {
        VORN_INFO("Log File Name               : " << m_args.m_log_file_name);
        VORN_INFO("Append to Log File          : " << yes_no(m_args.m_log_append));
    }
    VORN_INFO("Filter Threads              : " << m_args.m_threads);
    VORN_INFO("Queue Size                  : " << m_args.m_queue_size);
    VORN_INFO("Highwater Mark              : " << m_args.m_hwm);
    VORN_INFO("Control Channel Port        : " << m_args.m_ctrl_ch_port);
    VORN_INFO("Publisher/Mkdt Channel Port : " << container_text(m_args.m_pub_ch_ports));
    VORN_INFO(DASHES);
}

bool ProgramDriver::set_up_resources()
{
    if (!MDMessageReader::set_field_map(m_args.m_field_map_path.c_str())) {
        VORN_ERROR("Failure to start: check field map file for correct path");
        return false;
    }
    if (!MDMessageReader::create_filter(m_args.m_white_list_path.c_str())) {
        VORN_ERROR("Failure to start: check white list file for correct path");
        return false;
    }
    if (!MDMessageReader::check_valid_resources())
        return false;
    // Checked before Phase 1: a stream without its sequence numbers is useless to a client.
    return find_sequence_number_field(m_sequence_field);
}

bool ProgramDriver::start_processing()
{
    // The command line refuses these; a driver built from other arguments must not leave
    // Phase 1 without an end (no Filter to take the lines, or only empty batches) or ask for
    // more sockets than its context has.
    const size_t max_filters = (PHASE1_MAX_SOCKETS - PHASE1_FIXED_SOCKETS) / SOCKETS_PER_FILTER;
    if (m_args.m_threads == 0 || m_args.m_threads > max_filters || m_args.m_queue_size == 0 ||
        m_args.m_queue_size > UINT32_MAX) {
        VORN_ERROR("Failure to start: Phase 1 needs 1 to " << max_filters
                                                           << " filter threads and a queue size "
                                                              "of 1 to 4294967295, given "
                                                           << m_args.m_threads << " and "
                                                           << m_args.m_queue_size);
        return false;
    }

    // Phase 1 reads every data file once; the replay count acts in Phase 2.
    ReplayFileManager file_manager;
    if (!file_manager.set_files(m_args.m_file_path, 1)) {
        VORN_ERROR("Failure to start: check inputs files for correct path");
        return false;
    }
    VORN_INFO("Starting to processs messages in files: " << container_text(m_args.m_file_path));

    zmq::multipart_t result;
    bool received = false;
    try {
        received = run_pipeline(m_args, file_manager, m_processed_cache, result);
    } catch (const std::exception& e) {
        // The context, the result socket or a thread could not be made; the threads already
        // started were stopped on the way out.
        VORN_ERROR("Unable to run Phase 1: " << e.what());
    }

    const bool success = received && !result.empty() && result[0].size() == 1 &&
                         *result[0].data<uint8_t>() == phase1_outcome::SUCCESS;
    if (success && !m_processed_cache.empty()) {
        VORN_INFO("Done with Phase 1.");
        VORN_INFO(DASHES);
        return true;
    }
    const std::string reason = result.size() > 1 ? result[1].to_string() : std::string();
    VORN_ERROR("Cache with # topics " << m_processed_cache.size()
                                      << " may be currently invalid. Reason:" << reason);
    return false;
}

uint8_t ProgramDriver::calculate_publishers() const
{
    using startup_options::MAX_PUBLISHER;
    using startup_options::SPEED_INTERVAL;
    VORN_INFO(DASHES);
    VORN_INFO("Starting Phase 2 prework");
    const size_t expected = m_args.m_speed / SPEED_INTERVAL;
    const size_t ports = m_args.m_pub_ch_ports.size();
    if (ports < expected)
        VORN_WARN(expected << " publisher ports are required to reach speed of " << m_args.m_speed
                           << " msgs/speed -- only " << ports << " given.");
    else if (ports > expected)
        VORN_WARN(ports << " publisher ports given, expected only " << expected);
    size_t limit = MAX_PUBLISHER;
    const size_t topics = m_processed_cache.size();
    if (topics < ports) {
        limit = topics;
        VORN_WARN("Only " << topics
                          << " tickers are present in cache -- forcing number of publisher ports "
                             "to "
                          << limit);
    }
    const size_t n = std::min({expected, limit, ports});
    VORN_INFO("Max expected throughput is " << n * SPEED_INTERVAL << " msgs/sec, " << n
                                            << " publishers will be created");
    // A count beyond the type stays out of the usable range rather than wrapping into it.
    return static_cast<uint8_t>(std::min<size_t>(n, UINT8_MAX));
}

bool ProgramDriver::start_streaming(uint8_t num_publishers)
{
    StreamingOptions options;
    options.control_port = m_args.m_ctrl_ch_port;
    options.publisher_ports = m_args.m_pub_ch_ports;
    options.hwm = m_args.m_hwm;
    // The command line refuses counts beyond 32 bits.
    options.replay = static_cast<uint32_t>(m_args.m_replay);
    options.sequence_field = m_sequence_field;
    return run_streaming(m_processed_cache, options, num_publishers);
}

} // namespace replay
