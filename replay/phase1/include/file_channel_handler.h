// The "File" thread of Phase 1: reads the data files and sends their lines in numbered batches.
#pragma once

#include "channel_handler.h"

#include <cstdint>
#include <string>

namespace replay {

class ReplayFileManager;

// Sends the first MessagePriorityQueue::batches_for(queue_size) batches at once and each
// further batch when the File Market Data thread has taken the oldest one in flight. Every
// batch but the last holds queue_size lines, numbered from 0 and sent in runs that carry the
// batch's number; after each batch a QueueInfo with its size in lines, marked last when the
// walk has ended.
class FileChannelHandler : public ChannelHandler {
public:
    // Poll items of the thread.
    enum File { RECV_CONTROL = 0, SHUTDOWN = 1 };

    // file_manager holds the data files, set up, and must outlive the thread; queue_size is
    // at least 1.
    FileChannelHandler(std::string channel_name, std::shared_ptr<zmq::context_t> inproc_context,
                       int hwm, std::string filter_outbound_address,
                       std::string info_outbound_address, std::string recv_control_address,
                       ReplayFileManager& file_manager, unsigned queue_size);
    ~FileChannelHandler() override;

    // The high-water mark on each side of the connection to a Filter, the File thread's send
    // and the Filter's receive, at most the command line's hwm: a run waits only for a Filter
    // with room for it, so that a Filter that the system holds back gets fewer runs rather
    // than holding its share of every batch up. The batches in flight, not this mark, bound
    // the memory of the lines on their way.
    static constexpr int RUNS_WAITING = 4;
    static int filter_input_hwm(int hwm)
    {
        return hwm > 0 && hwm < RUNS_WAITING ? hwm : RUNS_WAITING;
    }

protected:
    void channel_thread() override;

private:
    std::string m_filter_outbound_address;
    std::string m_info_outbound_address;
    std::string m_recv_control_address;
    ReplayFileManager& m_file_manager;
    uint32_t m_queue_size;
};

} // namespace replay
