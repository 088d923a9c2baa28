// The replay server's driver: its steps from the command line to the number of publishers,
// and the per-topic cache that Phase 1 fills and Phase 2 streams.
#pragma once

#include "cache.h"
#include "program_arguments.h"

#include <cstdint>
#include <string>

namespace replay {

// main builds one driver and runs its steps in this order, each only when the one before it
// succeeded: read_program_arguments, set_logging, check_inputs, log_inputs, set_up_resources,
// start_processing, calculate_publishers and, for a count of 1 to 4, start_streaming. The exit
// status is 0 only when start_streaming returned true.
class ProgramDriver {
public:
    // Empty arguments, for read_program_arguments.
    ProgramDriver();
    // Arguments set up by the caller, as read_program_arguments would leave them.
    explicit ProgramDriver(ProgramArguments args);
    // Logs "Destroying resources.", releases the field map, closes the logger when logging to
    // a file was asked for (also after a failed open, whose writer thread would otherwise keep
    // the lines queued before it) and logs "Exiting Application.". Every thread must have
    // ended before.
    ~ProgramDriver();

    // The driver owns the cache that its threads refer to.
    ProgramDriver(const ProgramDriver&) = delete;
    ProgramDriver& operator=(const ProgramDriver&) = delete;

    // Parses the command line (false after writing the option error or the help text to
    // standard output).
    bool read_program_arguments(int argc, const char* const* argv);
    // Threshold, debug categories and log file; false after an ERROR line when the log file
    // cannot be opened.
    bool set_logging();
    // Sorts and deduplicates the publisher ports; false after an ERROR line when the control
    // port is one of them.
    bool check_inputs();
    // The start-up banner and every option value, at INFO.
    void log_inputs(const std::string& program_name) const;
    // Loads the field map and the white list, checks one against the other and finds the
    // sequence-number field (QVD_SEQ_NUM, of type INT); false after the reason's ERROR lines.
    bool set_up_resources();
    // Phase 1: reads every data file once into the cache. True when the pipeline reported
    // success and the cache holds at least one topic; false after an ERROR line otherwise.
    bool start_processing();
    // The number of publishers for Phase 2: the least of the speed's steps, the number of
    // publisher ports, 4 and (when fewer topics than ports were cached) the number of topics.
    uint8_t calculate_publishers() const;
    // Phase 2 for the lowest num_publishers publisher ports: streams the cache until SIGINT or
    // SIGTERM, then stops every thread in order. True when it ran and a signal ended it; false
    // after an ERROR line when its set-up failed.
    bool start_streaming(uint8_t num_publishers);

    const ProgramArguments& arguments() const { return m_args; }
    // Filled by start_processing; only read afterwards.
    const Cache& cache() const { return m_processed_cache; }

private:
    ProgramArguments m_args;
    // The field map's id of the sequence number that the publishers write.
    uint16_t m_sequence_field = 0;
    Cache m_processed_cache;
};

} // namespace replay
