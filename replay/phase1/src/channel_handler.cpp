#include "channel_handler.h"

#include "qmx_tools.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <pthread.h>
#include <unistd.h>

#include <zmq.hpp>

namespace replay {

ChannelHandler::ChannelHandler(std::string channel_name,
                               std::shared_ptr<zmq::context_t> inproc_context, int hwm)
    : m_channel_name(std::move(channel_name)),
      m_inproc_context(std::move(inproc_context)),
      m_shutdown_address(qmx_tools::unique_ipc_address("inproc://")),
      m_hwm(hwm)
{
}

ChannelHandler::~ChannelHandler()
{
    try {
        stop();
    } catch (const std::exception& e) {
        VORN_ERROR("Unable to signal the " << m_channel_name
                                           << " channel thread to stop: " << e.what());
    }
    // Left unjoined only when signalling failed; the flag is already cleared, so a body that
    // polls with a time-out still ends, and a failed signal usually means the context is being
    // torn down, which wakes every poll of it as well.
    if (m_thread.joinable())
        m_thread.join();
}

void ChannelHandler::start()
{
    VORN_INFO("Starting " << m_channel_name << " thread.");
    // Set before the thread exists so that the body's first test sees it.
    m_keep_running = true;
    try {
        m_thread = std::thread([this] {
            try {
                channel_thread();
            } catch (const std::exception& e) {
                // A thread that cannot create, bind or poll its sockets leaves its phase
                // unable to finish; ending the process is the only way out that nobody has to
                // wait for. Other threads still run, so static destructors must not.
                REPLAY_PANIC(m_channel_name << " thread cannot run: " << e.what());
            }
        });
    } catch (...) {
        // No thread: stop() must not try to signal and join one.
        m_keep_running = false;
        throw;
    }
    // The platform refuses names over 15 characters; such a thread keeps its inherited name.
    (void)pthread_setname_np(m_thread.native_handle(), m_channel_name.c_str());
    VORN_INFO(m_channel_name << " Done.");
}

void ChannelHandler::stop()
{
    if (!m_keep_running)
        return;
    VORN_INFO("Shutting down the " << m_channel_name << " channel thread");
    m_keep_running = false;
    {
        // The flag alone stops a body that polls with a time-out; the frame wakes one that
        // waits without. A body can wait only after binding its end, and then the frame is
        // queued at once. When nothing is bound (the body has not bound yet and will see the
        // flag, or has already ended) the frame cannot be queued, and a blocking send would
        // wait for a peer that never comes; so a would-block counts as sent.
        zmq::socket_t signal(*m_inproc_context, zmq::socket_type::pair);
        signal.connect(m_shutdown_address);
        (void)signal.send(zmq::message_t(), zmq::send_flags::dontwait);
    }
    m_thread.join();
    VORN_INFO(m_channel_name << " channel thread is shut down");
}

void ChannelHandler::bind_shutdown_socket(zmq::socket_t& socket)
{
    socket = zmq::socket_t(*m_inproc_context, zmq::socket_type::pair);
    socket.bind(m_shutdown_address);
}

void ChannelHandler::log_thread_started() const
{
    VORN_INFO(m_channel_name << " Thread is started, thread id is [" << ::gettid() << "]");
}

void ChannelHandler::log_thread_ending() const
{
    VORN_INFO(m_channel_name << " Thread is ending, thread id is [" << ::gettid() << "]");
}

void ChannelHandler::log_zmq_failure(const std::exception& e) const
{
    VORN_ERROR(m_channel_name << ": Failed to receive msg due to ZMQ exception: " << e.what());
}

} // namespace replay
