/*
 * Turns one received multipart message into a server message tagged with the source given at
 * construction, and reports success only when a message was built.
 */
#include "private/MessageParser.h"

namespace Korvane::Datafeed {

BroadcastMessageParser::BroadcastMessageParser(ServerMessages::Source source) : source(source) {}

BroadcastMessageParser::~BroadcastMessageParser() = default;

std::pair<bool, std::shared_ptr<ServerMessage>> BroadcastMessageParser::do_parse(
    zmq::multipart_t& message)
{
    auto parsed = ServerMessage::build(message, source);
    const bool ok = parsed != nullptr;
    return {ok, std::move(parsed)};
}

} // namespace Korvane::Datafeed
