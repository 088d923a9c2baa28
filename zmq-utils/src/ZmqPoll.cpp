/*
 * Waits on a list of sockets with zmq_poll and calls the handler of each socket that has a message
 * to read; set_poll_items must run first to build the ZeroMQ items.
 */
#include "ZmqPoll.h"

#include "ZmqSocketAdapter.h"

namespace qmx {

bool ZmqPoll::set_poll_items(std::vector<PollItem>& items)
{
    m_items = items;
    m_poll_items.clear();
    m_poll_items.reserve(items.size());
    for (const PollItem& item : items) {
        auto* adapter = dynamic_cast<ZmqSocketAdapter*>(item.socket.get());
        if (adapter == nullptr)
            return false;
        m_poll_items.push_back(zmq_pollitem_t{adapter->handle(), 0, ZMQ_POLLIN, 0});
    }
    return true;
}

int ZmqPoll::poll(long timeout_ms)
{
    const int rc = zmq_poll(m_poll_items.data(), static_cast<int>(m_poll_items.size()), timeout_ms);
    if (rc < 0)
        throw zmq::error_t();
    // Item i of the ZeroMQ list was built from item i of m_items, so the same index finds the
    // handler to call.
    for (size_t i = 0; i < m_poll_items.size(); ++i) {
        if ((m_poll_items[i].revents & ZMQ_POLLIN) == 0)
            continue;
        std::shared_ptr<ISocket> socket = m_items[i].socket;
        m_items[i].handler(std::move(socket));
    }
    return rc;
}

std::shared_ptr<IPoll> ZmqPollFactory::create_shared() const
{
    return std::make_shared<ZmqPoll>();
}

} // namespace qmx
