#pragma once

#include "private/Message.h"

#include <memory>
#include <queue>

namespace Korvane::Datafeed {

// What the collector reads from a producer (a worker, the recovery channel, the out-of-band
// snapshot channel): the descriptor of its notify queue, and its queued records.
class IDataQueue {
public:
    virtual ~IDataQueue() = default;

    // Readable when a batch is ready.
    virtual int get_fd() const = 0;
    // Takes every queued record into out, oldest first, and drains the descriptor; true when
    // the descriptor was drained.
    virtual bool swap(std::queue<std::unique_ptr<Message>>& out) = 0;
};

} // namespace Korvane::Datafeed
