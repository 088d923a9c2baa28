#include "file_market_data_channel_handler.h"

#include "constants.h"
#include "phase1_sockets.h"
#include "replay_messages.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <zmq.hpp>

#include <pthread.h>

namespace replay {
namespace {

bool is_queue_info(const zmq::multipart_t& msg)
{
    return !msg.empty() && msg[message::HEADER].size() == 1 &&
           *msg[message::HEADER].data<uint8_t>() == ProcessMessage::QUEUE_INFO;
}

} // namespace

FileMarketDataChannelHandler::FileMarketDataChannelHandler(
    std::string channel_name, std::shared_ptr<zmq::context_t> inproc_context,
    std::string inbound_address, std::string control_address, std::string terminate_address,
    Cache& processed_cache, int hwm, unsigned queue_size)
    : ChannelHandler(std::move(channel_name), std::move(inproc_context), hwm),
      m_inbound_address(std::move(inbound_address)),
      m_control_address(std::move(control_address)),
      m_terminate_address(std::move(terminate_address)),
      m_queue(queue_size, processed_cache)
{
}

FileMarketDataChannelHandler::~FileMarketDataChannelHandler()
{
    stop();
}

void FileMarketDataChannelHandler::channel_thread()
{
    // The channel name is too long for a thread name, so tools would show the process's.
    (void)pthread_setname_np(pthread_self(), startup_options::FILE_MKDT_THREAD_NAME.c_str());
    log_thread_started();
    zmq::socket_t inbound(*m_inproc_context, zmq::socket_type::pull);
    inbound.bind(m_inbound_address);
    zmq::socket_t control(*m_inproc_context, zmq::socket_type::pair);
    control.set(zmq::sockopt::sndhwm, m_hwm);
    control.connect(m_control_address);
    zmq::socket_t terminate(*m_inproc_context, zmq::socket_type::pair);
    terminate.connect(m_terminate_address);
    zmq::socket_t shutdown;
    bind_shutdown_socket(shutdown);

    inbound.set(zmq::sockopt::rcvtimeo, phase1::STOP_CHECK_MS);
    bool running = true;
    while (running && m_keep_running) {
        try {
            zmq::multipart_t msg;
            if (!phase1::recv_within(inbound, msg))
                continue;
            const bool is_info = is_queue_info(msg);
            if (!m_queue.add(msg, is_info))
                continue;
            // The batch that becomes current may be complete already.
            while (running && m_queue.is_full()) {
                // The next batch is released before this one is cached, so that the File
                // thread and the Filters work on it meanwhile.
                ReplayMessage release;
                release.message().add(zmq::message_t());
                running = phase1::send_unless_stopped(control, release, shutdown);
                if (!m_queue.send(terminate))
                    break;
            }
        } catch (const zmq::error_t& e) {
            log_zmq_failure(e);
            // A message lost here leaves its batch incomplete for ever.
            REPLAY_PANIC(m_channel_name << ": Unable to go on with Phase 1, ending process now");
        }
    }

    inbound.close();
    control.close();
    terminate.close();
    shutdown.close();
    log_thread_ending();
}

} // namespace replay
