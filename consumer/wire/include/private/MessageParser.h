#pragma once

#include "private/ServerMessages.h"

#include <functional>
#include <memory>
#include <utility>

namespace zmq {
class multipart_t;
}

namespace Korvane::Datafeed {

// Turns one input into one parsed message and reports the outcome through exactly one of two
// callbacks. Both callbacks do nothing until replaced; they may be replaced at any time before
// use (MessageDemux replaces on_success). Not locked: fill it on one thread before another
// drives it.
template <class In, class Out>
class MessageParser {
public:
    virtual ~MessageParser() = default;

    // (true, message) when the input parsed, else (false, anything).
    virtual std::pair<bool, Out> do_parse(In input) = 0;

    // Runs do_parse, then on_success with the message or on_failure with the input. An empty
    // callback throws std::bad_function_call here; a callback's own exceptions pass unchanged.
    void parse(In input)
    {
        auto result = do_parse(input);
        if (result.first)
            on_success(result.second);
        else
            on_failure(input);
    }

    std::function<void(Out&)> on_success = [](Out&) {};
    std::function<void(In)> on_failure = [](In) {};
};

// Parses server messages of one source with ServerMessage::build. A rejected multipart has
// already been logged by build. The message reaches on_success as the builder's own
// std::shared_ptr<ServerMessage>, still changeable on this thread; whatever it is handed on to
// elsewhere should take it as std::shared_ptr<const ServerMessage>.
class BroadcastMessageParser
    : public MessageParser<zmq::multipart_t&, std::shared_ptr<ServerMessage>> {
public:
    explicit BroadcastMessageParser(ServerMessages::Source source);
    ~BroadcastMessageParser() override;

    std::pair<bool, std::shared_ptr<ServerMessage>> do_parse(zmq::multipart_t& message) override;

private:
    ServerMessages::Source source;
};

} // namespace Korvane::Datafeed
