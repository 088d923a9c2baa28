#include "constants.h"
#include "program_driver.h"

#include <csignal>

int main(int argc, char** argv)
{
    // The log goes to standard error, often a pipe into another program. When that reader goes
    // away, a write must fail with EPIPE and cost the line, not end the server by signal.
    std::signal(SIGPIPE, SIG_IGN);
    int result = 1;
    {
        replay::ProgramDriver driver;
        if (driver.read_program_arguments(argc, argv) && driver.set_logging() &&
            driver.check_inputs()) {
            driver.log_inputs(argv[0]);
            if (driver.set_up_resources() && driver.start_processing()) {
                const uint8_t publishers = driver.calculate_publishers();
                // A count outside 1..4 skips Phase 2 and keeps the failure status.
                if (publishers >= startup_options::MIN_PUBLISHER &&
                    publishers <= startup_options::MAX_PUBLISHER)
                    result = driver.start_streaming(publishers) ? 0 : 1;
            }
        }
    }
    return result;
}
