#include "file_channel_handler.h"

#include "message_priority_queue.h"
#include "phase1_sockets.h"
#include "read_block.h"
#include "replay_file_manager.h"
#include "replay_messages.h"
#include "replay_panic.h"

#include <vorn_log.h>

#include <zmq.hpp>

#include <deque>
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

    // Batches are read ahead while the Filters convert the ones before, and sent a run of
    // lines per message: fed line by line, every Filter would run dry after each line and have
    // to be woken for the next, and each message costs its sender, its receiver and the
    // wake-ups between them more than converting a line does. A message waits here while no
    // Filter has room for it, and the thread reads on meanwhile.
    struct Pending {
        ReplayMessage msg;
        bool is_info = false;
        uint32_t batch = 0;
        uint32_t first = 0; // of the run's lines in its batch
        uint32_t lines = 0;
    };
    std::deque<Pending> pending;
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
    // Where the run's first line was read, and the number of its last line: a Filter counts
    // the line feeds before a line to name it, which holds only while the run's lines follow
    // each other in one pass over one file.
    LineOrigin run_origin;
    size_t last_line_number = 0;
    const auto end_run = [&]() {
        sizes.push_back(static_cast<uint32_t>(last_size));
        const auto run_size = static_cast<size_t>(last_start + last_size - run_start);
        const size_t positions_size =
            MessageRaw::positions_size(sizes.size(), run_origin.file.size());
        MessageRaw::write_positions(positions.room(positions_size), sizes, run_first,
                                    batch_number, run_origin);
        MessageRaw run(run_block->frame(run_start, run_size), positions.frame(positions_size));
        Pending& sent = pending.emplace_back();
        sent.msg.m_message = std::move(run.m_message);
        sent.batch = batch_number;
        sent.first = run_first;
        sent.lines = static_cast<uint32_t>(sizes.size());
        sizes.clear();
        run_block = nullptr;
    };
    const auto read_batch = [&]() {
        if (read_any)
            ++batch_number;
        read_any = true;
        batch_lines = 0;
        FileLine line;
        while (batch_lines < m_queue_size && walk != end) {
            // A step that finds only blank lines yields nothing and is not counted.
            if (!walk.next(line))
                continue;
            if (run_block != nullptr &&
                (line.block != run_block || line.line_number <= last_line_number))
                end_run();
            if (run_block == nullptr) {
                // The file holds the block until the run's frame does: a run ends at the
                // first line of another block.
                run_block = line.block;
                run_start = line.data;
                run_first = batch_lines;
                run_origin = {line.file != nullptr ? line.file : "", line.line_number};
            } else {
                sizes.push_back(static_cast<uint32_t>(line.data - last_start));
            }
            last_start = line.data;
            last_size = line.size;
            last_line_number = line.line_number;
            ++batch_lines;
            if (sizes.size() + 1 == RUN_LINES ||
                static_cast<size_t>(line.data + line.size - run_start) >= RUN_BYTES)
                end_run();
        }
        if (run_block != nullptr)
            end_run();
        batch_is_last = walk == end;
        QueueInfo info_msg(batch_lines, batch_is_last);
        Pending& sent = pending.emplace_back();
        sent.msg.m_message = std::move(info_msg.m_message);
        sent.is_info = true;
        sent.batch = batch_number;
    };

    try {
        // Batches that may be sent, numbered below this: as many ahead of any release as the
        // File Market Data thread holds, then one more each release. With one batch in flight
        // the Filters would run dry at the end of every batch until its last line had reached
        // the collector and the release had come back, a chain of three wake-ups per batch.
        uint32_t allowed = MessagePriorityQueue::batches_for(m_queue_size);
        uint32_t batches_read = 0;
        bool have_next = true;
        while (m_keep_running) {
            // Sends what may go until a socket has no room.
            bool blocked = false;
            while (!pending.empty() && pending.front().batch < allowed) {
                Pending& next = pending.front();
                if (!next.msg.send_message(next.is_info ? info : raw, ZMQ_DONTWAIT)) {
                    blocked = true;
                    break;
                }
                for (uint32_t i = 0; i < next.lines; ++i)
                    VORN_CATDEBUG(vorn::DEB_APP, "Sending message " << next.first + i);
                pending.pop_front();
            }
            // One batch is read beyond those that may go, so that a release finds it ready.
            if (have_next && batches_read <= allowed) {
                read_batch();
                ++batches_read;
                have_next = !batch_is_last;
                continue;
            }
            zmq::pollitem_t items[] = {{control.handle(), 0, ZMQ_POLLIN, 0},
                                       {shutdown.handle(), 0, ZMQ_POLLIN, 0},
                                       {nullptr, 0, ZMQ_POLLOUT, 0}};
            if (blocked)
                items[2].socket = (pending.front().is_info ? info : raw).handle();
            phase1::poll(items, blocked ? 3 : 2);
            if (items[SHUTDOWN].revents & ZMQ_POLLIN)
                break;
            if (items[RECV_CONTROL].revents & ZMQ_POLLIN) {
                // Whatever the frame holds, it releases the next batch.
                zmq::message_t release;
                if (control.recv(release, zmq::recv_flags::dontwait))
                    ++allowed;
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
