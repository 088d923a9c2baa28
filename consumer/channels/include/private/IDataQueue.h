#pragma once

#include "private/Message.h"
#include "private/RecordFifo.h"

#include <memory>

namespace Korvane::Datafeed {

// A batch of records as the notify queues hand it over, oldest first.
using RecordBatch = RecordFifo<std::unique_ptr<Message>>;

// What the collector reads from a producer (a worker, the recovery channel, the out-of-band
// snapshot channel): the descriptor of its notify queue, and its queued records.
class IDataQueue {
public:
    // Readable when a batch is ready.
    virtual int get_fd() const = 0;
    // Takes every queued record into out, oldest first, and drains the descriptor; true when
    // the descriptor was drained.
    virtual bool swap(RecordBatch& out) = 0;

    // Slots in the order get_fd, swap, destructor: the layout the producers are built against.
    virtual ~IDataQueue() = default;
};

} // namespace Korvane::Datafeed
