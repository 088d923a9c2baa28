// The "File Market Data" thread of Phase 1: collects the converted lines of each batch, puts
// them back in line order and fills the cache.
#pragma once

#include "cache.h"
#include "channel_handler.h"
#include "message_priority_queue.h"

#include <string>

namespace replay {

// When a batch is complete it releases one more to the File thread, then appends the batch to
// the cache; lines of the batches after it, already on their way, are kept apart meanwhile.
// After the last batch it sends the outcome of Phase 1 to the thread bound to the terminate
// address: one byte 1, or one byte 0 and the reason.
class FileMarketDataChannelHandler : public ChannelHandler {
public:
    // Poll items of the thread.
    enum Mkdt { INBOUND_DATA = 0, SHUTDOWN = 1 };

    // processed_cache must stay untouched by others until the outcome has come; queue_size is
    // the File thread's.
    FileMarketDataChannelHandler(std::string channel_name,
                                 std::shared_ptr<zmq::context_t> inproc_context,
                                 std::string inbound_address, std::string control_address,
                                 std::string terminate_address, Cache& processed_cache, int hwm,
                                 unsigned queue_size);
    ~FileMarketDataChannelHandler() override;

protected:
    void channel_thread() override;

private:
    std::string m_inbound_address;
    std::string m_control_address;
    std::string m_terminate_address;
    // Built with the first target size, the queue size; it holds that size from then on.
    MessagePriorityQueue m_queue;
};

} // namespace replay
