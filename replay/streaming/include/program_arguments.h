// The replay server's command line: the parsed option values and their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace replay {

// Every value the command line sets; the server reads no configuration file.
struct ProgramArguments {
    std::string m_field_map_path;      // --fieldmap
    std::string m_white_list_path;     // --whitelist
    std::vector<std::string> m_file_path; // --file, in command-line order
    size_t m_replay = 0;               // --replay
    uint32_t m_speed = 0;              // --speed
    size_t m_log_level = 0;            // --log_level
    bool m_log_trace = false;          // --log_trace
    bool m_log_file = false;           // --log_file
    bool m_log_append = false;         // --log_file_append
    std::string m_log_file_name;       // --log_file_name
    size_t m_threads = 0;              // --threads
    size_t m_queue_size = 0;           // --queue_size
    int m_hwm = 0;                     // --hwm
    uint16_t m_ctrl_ch_port = 0;       // --control_port
    std::vector<uint16_t> m_pub_ch_ports; // --publisher_port, as given until check_inputs
};

// Parses and validates the command line into args. On any option error it writes one text to
// out followed by a line feed (the options description when --help was already taken, else the
// error) and returns false, leaving args as it was. Refused values of the publisher ports are
// also logged at ERROR.
bool read_program_arguments(int argc, const char* const* argv, ProgramArguments& args,
                            std::ostream& out);
// The same, writing to standard output.
bool read_program_arguments(int argc, const char* const* argv, ProgramArguments& args);

// Sorts the publisher ports and drops repeated ones, then refuses (ERROR line, false) a control
// port that is also a publisher port.
bool check_inputs(ProgramArguments& args);

} // namespace replay
