// Fuzz target: arbitrary bytes become a multipart (FuzzFrames.h) that is read as a client
// request the way the replay server's control thread reads one off its ROUTER: both ids, then
// the clear-text body. The body is also decoded on its own, so inputs whose id frames are of the
// wrong size still reach the JSON checks. Anything but a clean refusal or a sound request (a
// crash, a sanitizer report, an exception) is a fault: these frames come from the network.
#include "toolkit_messages.h"

#include "FuzzFrames.h"

#include "tickwire_test_log.h"

#include <zmq_addon.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const bool quiet = tickwire_test::discard_log_lines();

// What the control thread reads of a decoded request.
void read_decoded(const qmx::ToolkitMessage& request)
{
    if (request.message_type() == qmx::ToolkitMessage::INVALID)
        std::abort(); // a request is handed out only with a known type
    volatile size_t sink = request.get_value("topic").size();
    sink = sink + request.get_value("message_type").size() + request.protocol_version();
    zmq::message_t request_id;
    request.get_request_id(request_id);
    sink = sink + request_id.size();
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)quiet;
    const zmq::multipart_t message = fuzz_frames::decode(data, size);
    boost::uuids::uuid connection_id{};
    boost::uuids::uuid request_uuid{};
    if (message.size() >= qmx::ToolkitMessage::FRAME_COUNT &&
        qmx::ToolkitMessageFactory::read_connection_id(message, connection_id) &&
        qmx::ToolkitMessageFactory::read_request_id(message, request_uuid)) {
        const auto request = qmx::ToolkitMessageFactory::read_toolkit_message(
            message, message[qmx::ToolkitMessage::REQ_ID_FRAME], connection_id);
        if (request)
            read_decoded(*request);
    }
    if (!message.empty()) {
        qmx::ToolkitMessage body(connection_id, message[0]);
        if (body.decode_json_string(message[message.size() - 1].to_string()))
            read_decoded(body);
    }
    return 0;
}
