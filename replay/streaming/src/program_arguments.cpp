#include "program_arguments.h"

#include "constants.h"

#include <vorn_Logger.h>
#include <vorn_log.h>
#include <vorn_os_utils.h>

#include <boost/lexical_cast.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

namespace replay {
namespace {

namespace po = boost::program_options;

// Boost converts unsigned option values with lexical_cast, which takes a leading minus sign
// and wraps ("-1" becomes the largest value, so "--control_port=-5001" would quietly mean
// 60535). Every unsigned option is therefore read through this wrapper, whose validate()
// refuses a sign before converting.
template <class T>
struct Unsigned {
    T value{};
};

template <class T>
std::ostream& operator<<(std::ostream& os, const Unsigned<T>& v)
{
    return os << +v.value;
}

// Found by argument-dependent lookup from the library's typed values (also per element of a
// vector option); the int in the last parameter makes it win over the library's generic one.
template <class T>
void validate(boost::any& store, const std::vector<std::string>& tokens, Unsigned<T>*, int)
{
    po::validators::check_first_occurrence(store);
    const std::string& text = po::validators::get_single_string(tokens);
    if (text.find('-') != std::string::npos)
        throw po::invalid_option_value(text);
    try {
        store = Unsigned<T>{boost::lexical_cast<T>(text)};
    } catch (const boost::bad_lexical_cast&) {
        throw po::invalid_option_value(text);
    }
}

template <class... Args>
std::string format(const char* fmt, Args... args)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

[[noreturn]] void refuse(const std::string& option_name, const std::string& value)
{
    throw po::validation_error(po::validation_error::invalid_option_value, option_name, value);
}

template <class Container>
std::string container_text(const Container& c)
{
    std::ostringstream os;
    vorn::print_container(os, c);
    return os.str();
}

std::vector<uint16_t> unwrap(const std::vector<Unsigned<uint16_t>>& values)
{
    std::vector<uint16_t> out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.push_back(v.value);
    return out;
}

void check_speed(const Unsigned<uint32_t>& speed)
{
    using namespace startup_options;
    if (speed.value < MIN_SPEED || speed.value > MAX_SPEED || speed.value % SPEED_INTERVAL != 0)
        refuse("speed", format("%u", speed.value));
}

void check_log_level(const Unsigned<size_t>& level)
{
    if (level.value > static_cast<size_t>(vorn::VORN_LOG_NONE))
        refuse("log level", format("%lu", static_cast<unsigned long>(level.value)));
}

// Gets the whole composed list, before the driver removes repeated ports; the count is tested
// first, so five copies of one port are refused too.
void check_publisher_ports(const std::vector<Unsigned<uint16_t>>& wrapped)
{
    using namespace startup_options;
    const std::vector<uint16_t> ports = unwrap(wrapped);
    if (ports.size() > MAX_PUBLISHER) {
        VORN_ERROR("Max expected is " << static_cast<unsigned>(MAX_PUBLISHER)
                                      << ", given: " << container_text(ports));
        refuse("publisher port", format("%lu", static_cast<unsigned long>(ports.size())));
    }
    for (const uint16_t port : ports) {
        if (port == NONE_PORT) {
            VORN_ERROR(NONE_PORT << " cannot be used as a publisher port");
            refuse("publisher port", format("%d", static_cast<int>(port)));
        }
    }
}

// Port 0 would make the control socket bind a port chosen by the system, which no client
// could learn.
void check_control_port(const Unsigned<uint16_t>& port)
{
    using namespace startup_options;
    if (port.value == NONE_PORT) {
        VORN_ERROR(NONE_PORT << " cannot be used as a control port");
        refuse("control port", format("%d", static_cast<int>(port.value)));
    }
}

// No filter thread would leave the Phase 1 reader without a taker for its lines.
void check_threads(const Unsigned<size_t>& threads)
{
    if (threads.value == 0)
        refuse("threads", format("%lu", static_cast<unsigned long>(threads.value)));
}

// Phase 1 batches hold this many lines and the threads carry it as 32 bits: 0, or a value
// that narrows to 0, would leave every batch empty and Phase 1 without an end.
void check_queue_size(const Unsigned<size_t>& size)
{
    if (size.value == 0 || size.value > std::numeric_limits<uint32_t>::max())
        refuse("queue size", format("%lu", static_cast<unsigned long>(size.value)));
}

// The publishers carry the replay count as 32 bits: a larger count would narrow to another
// one, 2^32 even to 0 (one message per topic).
void check_replay(const Unsigned<size_t>& replay)
{
    if (replay.value > std::numeric_limits<uint32_t>::max())
        refuse("replay", format("%lu", static_cast<unsigned long>(replay.value)));
}

// ZeroMQ takes a negative high-water mark as an error inside the threads, and a publisher
// multiplies the value by five.
void check_hwm(int hwm)
{
    if (hwm < 1 || hwm > startup_options::MAX_HWM)
        refuse("hwm", format("%d", hwm));
}

} // namespace

bool read_program_arguments(int argc, const char* const* argv, ProgramArguments& args,
                            std::ostream& out)
{
    using namespace startup_options;

    ProgramArguments parsed;
    Unsigned<size_t> replay_count;
    Unsigned<uint32_t> speed;
    Unsigned<size_t> log_level;
    Unsigned<size_t> threads;
    Unsigned<size_t> queue_size;
    Unsigned<uint16_t> control_port;
    std::vector<Unsigned<uint16_t>> publisher_ports;

    const std::string interval = format("%u", SPEED_INTERVAL);

    po::options_description desc("Options", 80, 40);
    // -h belongs to --help alone: shared with --hwm it made the parser refuse -h as ambiguous.
    desc.add_options()
        ("fieldmap,m", po::value<std::string>(&parsed.m_field_map_path)->required(),
         "Path to file of fields to read in messages.\n"
         "*Note*: automatically searches for same-level *etc* folder.\n")
        ("whitelist,w", po::value<std::string>(&parsed.m_white_list_path)->required(),
         "Path to whitelist file of fields to include in messages.\n"
         "*Note*: automatically searches for same-level *etc* folder.\n")
        ("file,f",
         po::value<std::vector<std::string>>(&parsed.m_file_path)
             ->required()->multitoken()->composing(),
         "Path to file(s) of data to replay. Order of messages as it appears in files for each "
         "topic will be preserved.\n"
         "*Note 1*: order of files inputted affects order of messages between files.\n"
         "*Note 2*: automatically searches for same-level *data* folder.\n")
        ("replay,r", po::value<Unsigned<size_t>>(&replay_count)
             ->default_value({DEFAULT_REPLAY})->notifier(check_replay),
         "Number of times to replay data files")
        ("speed,s", po::value<Unsigned<uint32_t>>(&speed)->required()->notifier(check_speed),
         ("# of messages/sec sent in intervals of " + interval + ", max 1 million\n").c_str())
        ("log_level,l",
         po::value<Unsigned<size_t>>(&log_level)
             ->default_value({DEFAULT_LOG_LEVEL})->notifier(check_log_level),
         "Log Level:\nALL    = 0\nRAW    = 0\nDEBUG  = 1\nINFO   = 2\nWARN   = 3\nERROR  = 4\n"
         "PANIC  = 5\nNONE    = 6\n*Note*: will log all levels >= of chosen level e.g. LOG INFO "
         "will log all messages level >= 2\n")
        ("log_trace,v", po::bool_switch(&parsed.m_log_trace)->default_value(DEFAULT_VERBOSE),
         "Enable verbose logging, default: off")
        ("log_file,L", po::bool_switch(&parsed.m_log_file)->default_value(DEFAULT_LOG_FILE),
         "Enable logging to file, default: off")
        ("log_file_append,a",
         po::bool_switch(&parsed.m_log_append)->default_value(DEFAULT_LOG_APPEND),
         "Append to log file, default: overwrite")
        ("log_file_name,n",
         po::value<std::string>(&parsed.m_log_file_name)->default_value(DEFAULT_LOG_FILE_NAME),
         "Log file name")
        ("threads,t",
         po::value<Unsigned<size_t>>(&threads)
             ->default_value({DEFAULT_THREADS})->notifier(check_threads),
         "Number of filter threads in Phase 1")
        ("queue_size,q",
         po::value<Unsigned<size_t>>(&queue_size)
             ->default_value({DEFAULT_QUEUE_SIZE})->notifier(check_queue_size),
         "Size of queue for batch processing in Phase 1")
        ("hwm", po::value<int>(&parsed.m_hwm)->default_value(DEFAULT_HWM)->notifier(check_hwm),
         "High water mark of filter workers and publishers")
        ("control_port,c",
         po::value<Unsigned<uint16_t>>(&control_port)->required()->notifier(check_control_port),
         "Control Channel Port for communication with Tickwire")
        ("publisher_port,p",
         po::value<std::vector<Unsigned<uint16_t>>>(&publisher_ports)
             ->required()->multitoken()->composing()->notifier(check_publisher_ports),
         ("Publisher Channel Port(s) to publish market data.\n*Note*: # ports required = speed / " +
          interval + "\n").c_str())
        ("help,h", "Display help");

    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, desc), vm);
        // Tests every required option first, then runs the notifiers in the map's key order.
        po::notify(vm);
    } catch (const po::error& e) {
        // "help" is in the map only when it was stored before the error arose.
        if (vm.count("help") != 0)
            out << desc << '\n';
        else
            out << e.what() << '\n';
        out.flush();
        return false;
    }

    parsed.m_replay = replay_count.value;
    parsed.m_speed = speed.value;
    parsed.m_log_level = log_level.value;
    parsed.m_threads = threads.value;
    parsed.m_queue_size = queue_size.value;
    parsed.m_ctrl_ch_port = control_port.value;
    parsed.m_pub_ch_ports = unwrap(publisher_ports);
    args = std::move(parsed);
    return true;
}

bool read_program_arguments(int argc, const char* const* argv, ProgramArguments& args)
{
    return read_program_arguments(argc, argv, args, std::cout);
}

bool check_inputs(ProgramArguments& args)
{
    auto& ports = args.m_pub_ch_ports;
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (std::binary_search(ports.begin(), ports.end(), args.m_ctrl_ch_port)) {
        VORN_ERROR("Control Channel Port " << args.m_ctrl_ch_port
                                           << " cannot be the same as Publisher Ports "
                                           << container_text(ports));
        return false;
    }
    return true;
}

} // namespace replay
