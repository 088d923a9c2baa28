// The ZeroMQ implementation of the poll interfaces.
#pragma once

#include "IPoll.h"

#include <memory>
#include <vector>

namespace qmx {

class ZmqPoll : public IPoll {
public:
    ZmqPoll() = default;

    // Accepts only ZmqSocketAdapter sockets; the records are built here once so that a poll pass
    // allocates nothing.
    bool set_poll_items(std::vector<PollItem>& items) override;
    // A failed wait (EINTR included) throws zmq::error_t; whatever a handler throws leaves at
    // once and the later ready items wait for the next pass.
    int poll(long timeout_ms) override;

private:
    std::vector<PollItem> m_items;              // keeps the polled sockets alive
    std::vector<zmq_pollitem_t> m_poll_items;   // one per polled item, same order as m_items
};

class ZmqPollFactory : public IPollFactory {
public:
    ZmqPollFactory() = default;
    std::shared_ptr<IPoll> create_shared() const override;
};

} // namespace qmx
