#include "file_channel_handler.h"

#include "message_priority_queue.h"
#include "phase1_sockets.h"
#include "read_block.h"
#include "replay_file_manager.h"
#include "replay_messages.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <zmq.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace replay {
namespace {

// A run ends at this many lines, or once it holds this many bytes: enough lines that the
// messages, and the wake-ups of the Filters and the collector that come with them, cost little
// beside their conversion, few enough that a batch is shared out among the Filters.
constexpr uint32_t RUN_LINES = 128;
constexpr size_t RUN_BYTES = 128 * 1024;
} // namespace

FileChannelHandler::FileChannelHandler(std::string channel_name,
                                       std::shared_ptr<zmq::context_t> inproc_context, int hwm,
                                       std::string filter_outbound_address,
                                       std::string info_outbound_address,
                                       std::string recv_control_address,
                                       ReplayFileManager& file_manager, unsigned queue_size)
    : ChannelHandler(std::move(channel_name), std::move(inproc_context), hwm),
      m_filter_outbound_address(std::move(filter_outbound_address)),
      m_info_outbound_address(std::move(info_outbound_address)),
      m_recv_control_address(std::move(recv_control_address)),
      m_file_manager(file_manager),
      m_queue_size(queue_size)
{
}

FileChannelHandler::~FileChannelHandler()
{
    stop();
}

void FileChannelHandler::channel_thread()
{
    log_thread_started();
    zmq::socket_t raw(*m_inproc_context, zmq::socket_type::push);
    raw.set(zmq::sockopt::sndhwm, filter_input_hwm(m_hwm));
    raw.bind(m_filter_outbound_address);
    zmq::socket_t info(*m_inproc_context, zmq::socket_type::push);
    info.set(zmq::sockopt::sndhwm, m_hwm);
    info.connect(m_info_outbound_address);
    zmq::socket_t control(*m_inproc_context, zmq::socket_type::pair);
    control.bind(m_recv_control_address);
    zmq::socket_t shutdown;
    bind_shutdown_socket(shutdown);

    ReplayFileManager::iterator walk = m_file_manager.begin();
    const ReplayFileManager::iterator end = m_file_manager.end();

    // The next batch is read ahead while the current one is in the Filters, and then sent in
    // one burst, a run of lines per message: fed line by line, every Filter would run dry
    // after each line and have to be woken for the next, and each message costs its sender,
    // its receiver and the wake-ups between them more than converting a line does.
    std::vector<MessageRaw> batch;
    std::vector<uint32_t> run_lines_of; // lines of each run of the batch
    uint32_t batch_lines = 0;
    uint32_t batch_number = 0; // of the batch read, from 0
    bool batch_is_last = false;
    bool read_any = false;
    // A run is a stretch of one block, from its first line to the end of its last, sent
    // without a copy: each line's size reaches up to the next line, so that the white space
    // and blank lines between them, which the Filter trims, need no table of their own.
    FrameArena positions;
    ReadBlock* run_block = nullptr;
    const char* run_start = nullptr;
    const char* last_start = nullptr;
    size_t last_size = 0;
    std::vector<uint32_t> sizes;
    uint32_t run_first = 0;
    const auto end_run = [&]() {
        sizes.push_back(static_cast<uint32_t>(last_size));
        const auto run_size = static_cast<size_t>(last_start + last_size - run_start);
        const size_t positions_size = MessageRaw::positions_size(sizes.size());
        MessageRaw::write_positions(positions.room(positions_size), sizes, run_first,
                                    batch_number);
        batch.emplace_back(run_block->frame(run_start, run_size), positions.frame(positions_size));
        run_lines_of.push_back(static_cast<uint32_t>(sizes.size()));
        sizes.clear();
        run_block = nullptr;
    };
    const auto read_batch = [&]() {
        if (read_any)
            ++batch_number;
        read_any = true;
        batch.clear();
        run_lines_of.clear();
        batch_lines = 0;
        FileLine line;
        while (batch_lines < m_queue_size && walk != end) {
            // A step that finds only blank lines yields nothing and is not counted.
            if (!walk.next(line))
                continue;
            if (run_block != nullptr && line.block != run_block)
                end_run();
            if (run_block == nullptr) {
                // The file holds the block until the run is sent on its way: a run ends at the
                // first line of another block.
                run_block = line.block;
                run_start = line.data;
                run_first = batch_lines;
            } else {
                sizes.push_back(static_cast<uint32_t>(line.data - last_start));
            }
            last_start = line.data;
            last_size = line.size;
            ++batch_lines;
            if (sizes.size() + 1 == RUN_LINES ||
                static_cast<size_t>(line.data + line.size - run_start) >= RUN_BYTES)
                end_run();
        }
        if (run_block != nullptr)
            end_run();
        batch_is_last = walk == end;
    };
    // Sends the batch read and its information; false when stopped on the way.
    const auto send_batch = [&]() {
        uint32_t count = 0;
        for (size_t r = 0; r < batch.size(); ++r) {
            if (!phase1::send_unless_stopped(raw, batch[r], shutdown))
                return false;
            for (uint32_t i = 0; i < run_lines_of[r]; ++i) {
                VORN_CATDEBUG(vorn::DEB_APP, "Sending message " << count);
                ++count;
            }
        }
        QueueInfo info_msg(batch_lines, batch_is_last);
        return phase1::send_unless_stopped(info, info_msg, shutdown);
    };

    try {
        // Batches sent ahead of any release: with one batch in flight the Filters run dry at
        // the end of every batch until its last line has reached the collector and the
        // release has come back, a chain of three wake-ups per batch. Each release then sends
        // one more. The File Market Data thread holds as many.
        const unsigned batches_ahead = MessagePriorityQueue::batches_for(m_queue_size);
        bool running = true;
        bool have_next = true;
        for (unsigned sent = 0; sent < batches_ahead && running && have_next; ++sent) {
            read_batch();
            running = send_batch();
            have_next = !batch_is_last;
        }
        // The batch after them exactly when a release would send one: the walk was not at
        // its end after the last batch sent.
        if (running && have_next)
            read_batch();
        zmq::pollitem_t items[] = {{control.handle(), 0, ZMQ_POLLIN, 0},
                                   {shutdown.handle(), 0, ZMQ_POLLIN, 0}};
        while (running && m_keep_running) {
            phase1::poll(items, 2);
            if (items[SHUTDOWN].revents & ZMQ_POLLIN)
                break;
            if (items[RECV_CONTROL].revents & ZMQ_POLLIN) {
                // Whatever the frame holds, it releases the next batch.
                zmq::message_t release;
                if (control.recv(release, zmq::recv_flags::dontwait) && have_next) {
                    running = send_batch();
                    have_next = !batch_is_last;
                    if (running && have_next)
                        read_batch();
                }
            }
        }
    } catch (const zmq::error_t& e) {
        log_zmq_failure(e);
        // A line or a release lost here leaves its batch incomplete for ever.
        REPLAY_PANIC(m_channel_name << ": Unable to go on with Phase 1, ending process now");
    }

    raw.close();
    info.close();
    control.close();
    shutdown.close();
    log_thread_ending();
}

} // namespace replay
