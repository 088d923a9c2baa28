// Waiting for input on a set of sockets.
#pragma once

#include "ISocket.h"

#include <functional>
#include <memory>
#include <vector>

namespace qmx {

struct PollItem {
    std::shared_ptr<ISocket> socket;
    // Called with the socket when it has input; it reads the socket itself.
    std::function<void(std::shared_ptr<ISocket>)> handler;
};

class IPoll {
public:
    virtual ~IPoll() = default;
    // False when an item cannot be polled by this implementation; the wait then covers only
    // the items before it.
    virtual bool set_poll_items(std::vector<PollItem>& items) = 0;
    // Waits at most timeout_ms (0 returns at once, -1 waits without limit), runs the handlers
    // of the ready items in order, and returns how many were ready.
    virtual int poll(long timeout_ms) = 0;
};

class IPollFactory {
public:
    virtual ~IPollFactory() = default;
    virtual std::shared_ptr<IPoll> create_shared() const = 0;
};

} // namespace qmx
