/*
 * Runs one Filter thread. It pulls runs of raw lines from the File thread, converts each into a
 * MessageFiltered with the handler's allocator, and pushes the result to the outbound address.
 * Receives time out, so the loop notices a cleared m_keep_running without the shutdown frame. A
 * conversion failure or a ZMQ error ends the process with a PANIC line.
 */
#include "filter_channel_handler.h"

#include "file_channel_handler.h"
#include "md_message_reader.h"
#include "phase1_sockets.h"
#include "replay_messages.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <zmq.hpp>

namespace replay {

FilterChannelHandler::FilterChannelHandler(std::string channel_name,
                                           std::shared_ptr<zmq::context_t> inproc_context,
                                           std::string inbound_address,
                                           std::string outbound_address, int hwm)
    : ChannelHandler(std::move(channel_name), std::move(inproc_context), hwm),
      m_inbound_address(std::move(inbound_address)),
      m_outbound_address(std::move(outbound_address))
{
}

FilterChannelHandler::~FilterChannelHandler()
{
    stop();
}

void FilterChannelHandler::channel_thread()
{
    log_thread_started();
    zmq::socket_t inbound(*m_inproc_context, zmq::socket_type::pull);
    // Matches the send limit the File thread sets on its raw socket.
    inbound.set(zmq::sockopt::rcvhwm, FileChannelHandler::filter_input_hwm(m_hwm));
    inbound.connect(m_inbound_address);
    zmq::socket_t outbound(*m_inproc_context, zmq::socket_type::push);
    outbound.set(zmq::sockopt::sndhwm, m_hwm);
    outbound.connect(m_outbound_address);
    zmq::socket_t shutdown;
    bind_shutdown_socket(shutdown);

    // The field map and the white list stay as they are for as long as Phase 1 runs.
    MDMessageReader::NameCache names;

    // A receive that finds nothing within the time-out yields false, and the loop then re-tests
    // the flag.
    inbound.set(zmq::sockopt::rcvtimeo, phase1::STOP_CHECK_MS);
    bool running = true;
    while (running && m_keep_running) {
        try {
            zmq::multipart_t raw;
            if (!phase1::recv_within(inbound, raw))
                continue;
            MessageFiltered filtered;
            if (!filtered.from_raw(raw, m_alloc))
                REPLAY_PANIC(m_channel_name
                             << ": Unable to convert and publish data from file, ending "
                                "process now");
            // A false result ends the loop, and the sockets are closed below.
            running = phase1::send_unless_stopped(outbound, filtered, shutdown);
        } catch (const zmq::error_t& e) {
            log_zmq_failure(e);
            // The line in hand is lost, and its batch could never complete.
            REPLAY_PANIC(m_channel_name
                         << ": Unable to convert and publish data from file, ending process now");
        }
    }

    inbound.close();
    outbound.close();
    shutdown.close();
    log_thread_ending();
}

} // namespace replay
