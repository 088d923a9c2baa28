#pragma once

#include "private/MessageParser.h"
#include "private/ServerMessages.h"

#include "vorn_log.h"

#include <boost/core/demangle.hpp>

#include <functional>
#include <map>
#include <memory>
#include <typeinfo>

namespace Korvane::Datafeed {

// Handlers of parsed messages by a key that the message yields (its header type, for server
// messages). Filled on one thread before another dispatches through it; not locked.
//
// For server messages Out is the builder's std::shared_ptr<ServerMessage>: the handlers run on
// the thread that parsed the message, before anyone else holds it, and one of them may still
// complete it (the out-of-band snapshot channel sets the image count of a final message). A
// handler that only reads registers the const class, on_type_ptr_cast<const T>, and receives a
// std::shared_ptr<const T>, the form in which the message is then handed to other threads.
template <class Key, class Out>
class MessageHandlerMap {
public:
    using Handler = std::function<void(Out&)>;

    virtual ~MessageHandlerMap() = default;

    // The key of a message.
    virtual Key get_type(Out& message) = 0;

    // Stores under key (replacing what was there) a handler that casts the message to T (which
    // may be const) and calls `handler` with a pointer sharing the message's ownership; a null
    // message reaches `handler` as a null pointer. A message of another class is logged at
    // ERROR and dropped.
    template <class T>
    MessageHandlerMap& on_type_ptr_cast(Key key,
                                        std::function<void(const std::shared_ptr<T>&)> handler)
    {
        handlers[key] = [handler = std::move(handler)](Out& message) {
            if (!message) {
                handler(std::shared_ptr<T>());
                return;
            }
            const std::shared_ptr<T> cast = std::dynamic_pointer_cast<T>(message);
            if (!cast) {
                VORN_ERROR("Failed to cast " << boost::core::demangle(typeid(Out).name())
                                             << " to "
                                             << boost::core::demangle(
                                                    typeid(std::shared_ptr<T>).name()));
                return;
            }
            handler(cast);
        };
        return *this;
    }

    std::map<Key, Handler> handlers;
    // Called for a key without a handler. Empty until set: reaching it then throws
    // std::bad_function_call.
    Handler default_handler;
};

// Keys server messages by their header type. The message must not be null.
template <class Key>
class BroadcastMessageHandlerMap : public MessageHandlerMap<Key, std::shared_ptr<ServerMessage>> {
public:
    Key get_type(std::shared_ptr<ServerMessage>& message) override
    {
        return static_cast<Key>(message->get_type());
    }
};

// Joins a parser and a handler map: every message the parser makes goes to the handler
// registered for its key, or to the map's default handler. The parser's on_failure is left as
// it was.
//
// The parser's on_success refers back to this object by plain pointer (no ownership cycle), so
// the demultiplexer must stay where it is: make it with std::make_shared and keep it. Copying
// and moving are therefore refused. A parser that outlives it (someone else still holds it)
// gets its do-nothing on_success back when the demultiplexer goes, unless on_success was
// replaced by then.
template <class In, class Key, class Out>
class MessageDemux {
public:
    using Parser = MessageParser<In, Out>;
    using HandlerMap = MessageHandlerMap<Key, Out>;

    MessageDemux(const std::shared_ptr<Parser>& parser, const std::shared_ptr<HandlerMap>& map)
        : parser(parser), handler_map(map)
    {
        this->parser->on_success = Dispatch{this};
    }

    ~MessageDemux()
    {
        const Dispatch* installed = parser->on_success.template target<Dispatch>();
        if (installed != nullptr && installed->demux == this)
            parser->on_success = [](Out&) {};
    }

    MessageDemux(const MessageDemux&) = delete;
    MessageDemux& operator=(const MessageDemux&) = delete;

    // The parser to drive (Parser::parse) with each input.
    const std::shared_ptr<Parser>& get_parser() const { return parser; }
    const std::shared_ptr<HandlerMap>& get_handler_map() const { return handler_map; }

private:
    // A named type, so that the destructor can tell its own callback from a later one.
    struct Dispatch {
        MessageDemux* demux;
        void operator()(Out& message) const { demux->dispatch(message); }
    };

    void dispatch(Out& message)
    {
        const auto found = handler_map->handlers.find(handler_map->get_type(message));
        if (found == handler_map->handlers.end()) {
            handler_map->default_handler(message);
            return;
        }
        // A copy, so a handler that re-registers its own key does not destroy itself mid-call.
        const typename HandlerMap::Handler handler = found->second;
        handler(message);
    }

    std::shared_ptr<Parser> parser;
    std::shared_ptr<HandlerMap> handler_map;
};

} // namespace Korvane::Datafeed
