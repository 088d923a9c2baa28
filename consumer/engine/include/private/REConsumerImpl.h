#pragma once

#include "private/FEConsumerImpl.h"

#include <memory>
#include <string>
#include <vector>

namespace Korvane::Datafeed {

class RESubscriptionMap;

// The engine of replay mode. A replay server grants subscriptions in clear on its control port
// and plays recorded data on one or more publisher ports; it knows no authentication, log-in,
// heartbeat request, snapshot, recovery or file request. The live engine's threads, queues,
// channels and delivery are kept; only the session handlers differ.
class REConsumerImpl : public FEConsumerImpl {
public:
    REConsumerImpl(const FEConsumerOptions& options, const SocketFactorySet& factories);
    ~REConsumerImpl() override;

    REConsumerImpl(const REConsumerImpl&) = delete;
    REConsumerImpl& operator=(const REConsumerImpl&) = delete;

    // Code 8 "Replay host is not set." without a replay host in the options; nothing is queued
    // then.
    Error connect(bool async, const EventHandler& handler) override;
    using FEConsumerImpl::connect;

protected:
    void handle_connect(std::shared_ptr<Command> command) override;
    void handle_disconnect(std::shared_ptr<Command> command) override;
    void handle_subscribe(std::shared_ptr<Command> command) override;
    void handle_control_message(std::shared_ptr<Command> command) override;
    void handle_heartbeat_timeout() override;
    std::shared_ptr<Subscriber> create_new_subscriber(unsigned short port) override;
    SubscriptionMap& subscribe_registry() override;
    void collect_subscribers(std::vector<std::shared_ptr<ZmqComponent>>& components) override;
    void release_subscriptions() override;
    // A replay server keeps its grants in memory and restores none, and grants each topic once
    // in its run. Its control connection, idle after the subscribes, may drop while the server
    // stays up and streams (a firewall or a balancer closes idle connections): that ends no
    // subscription, since the server would refuse them all again. A publisher connection drops
    // when the server goes away, and the grants of its port go with it: the subscriptions of
    // the port's topics end here, with a WARN naming them, and a subscribe still waiting fails
    // with code 10; the application subscribes again once the server is back. Nothing is
    // subscribed again here.
    void handle_subscriber_connection_lost(std::shared_ptr<Command> command) override;

private:
    // The session's three flags stand and fall together in replay mode: a connect that never
    // came up must leave the application free to connect again.
    void disconnect_channels() override;
    void set_session_flags(bool value);
    void handle_permission(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_answer(const std::shared_ptr<Command>& command, const ServerMessage& message);
    void handle_refusal(const std::shared_ptr<Command>& command, const ServerMessage& message);
    // An answer replay mode only logs: it completes nothing and raises no event.
    void log_only(Command& command, const char* text);

    // One record per publisher port that carries a topic.
    std::unique_ptr<RESubscriptionMap> m_replay_subscriptions;
    // Snapshot markers, which a server can repeat without end: their line is written for the
    // first of a burst, then counted (command thread).
    EventBurst m_snapshot_messages;
};

} // namespace Korvane::Datafeed
