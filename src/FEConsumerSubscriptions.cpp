// Subscribing and unsubscribing: the SUBSCRIBE and UNSUBSCRIBE handlers, the subscriber channel
// of each publisher port, the Workers' snapshot buffering, and the server's answers that move a
// subscription forward. Everything here runs on the command thread, except is_subscribed.
#include "private/FEConsumerImpl.h"

#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/SubscriptionMap.h"

#include "vorn_log.h"

namespace Korvane::Datafeed {

void FEConsumerImpl::format_topic(std::string& topic)
{
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    for (char& c : topic)
        c = ctype.toupper(c);
    if (topic.empty() || topic.back() != '|')
        topic += '|';
}

bool FEConsumerImpl::is_subscribed(const std::string& topic)
{
    std::string normal = topic;
    format_topic(normal);
    return m_subscriptions->has_subscription(normal);
}

void FEConsumerImpl::handle_subscribe(std::shared_ptr<Command> command) { not_available(command); }
void FEConsumerImpl::handle_unsubscribe(std::shared_ptr<Command> command) { not_available(command); }

std::shared_ptr<Subscriber> FEConsumerImpl::create_new_subscriber(unsigned short) { return nullptr; }
void FEConsumerImpl::subscribe_workers(const std::string&, const std::string&, bool) {}
void FEConsumerImpl::remove_subscription(const std::string& topic, const std::string&)
{
    m_subscriptions->remove_subscription(topic);
}

void FEConsumerImpl::handle_subscribe_permission_response(const std::shared_ptr<Command>& command,
                                                          const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_subscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_unsubscribe_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    unhandled_message(command, message);
}

} // namespace Korvane::Datafeed
