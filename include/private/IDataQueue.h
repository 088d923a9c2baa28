#pragma once

#include "private/Message.h"

#include <memory>
#include <queue>

namespace Korvane::Datafeed {

// What the collector reads from a producer (a worker, the recovery channel, the out-of-band
// snapshot channel): the descriptor of its notify queue, and its queued records.
class IDataQueue {
public:
    // Readable when a batch is ready.
    virtual int get_fd() const = 0;
    // Takes every queued record into out, oldest first, and drains the descriptor; true when
    // the descriptor was drained.
    virtual bool swap(std::queue<std::unique_ptr<Message>>& out) = 0;

    // Slots in the order get_fd, swap, destructor: the layout the producers are built against.
    virtual ~IDataQueue() = default;
};

} // namespace Korvane::Datafeed
