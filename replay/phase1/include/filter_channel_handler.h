// A "Filter <n>" thread of Phase 1: converts recorded lines into topics and messages.
#pragma once

#include "channel_handler.h"

#include <MD_Message.h>

#include <string>

namespace replay {

// Takes runs of lines from the File thread, shared with the other Filters by which has room for
// them, and sends each converted run on to the File Market Data thread as one message. A line
// that does not convert ends the process (PANIC line, exit status 1).
class FilterChannelHandler : public ChannelHandler {
public:
    // Poll items of the thread.
    enum Filter { INBOUND_DATA = 0, SHUTDOWN = 1 };

    FilterChannelHandler(std::string channel_name, std::shared_ptr<zmq::context_t> inproc_context,
                         std::string inbound_address, std::string outbound_address, int hwm);
    ~FilterChannelHandler() override;

protected:
    void channel_thread() override;

private:
    std::string m_inbound_address;
    std::string m_outbound_address;
    // Pools of this thread's messages, so that the Filters never contend for one.
    MD::MD_Message::Allocator m_alloc;
};

} // namespace replay
