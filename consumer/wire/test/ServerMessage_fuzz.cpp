// Fuzz target: arbitrary bytes become a multipart (FuzzFrames.h) that is built as a server
// message of every source, printed, and driven through the snapshot demultiplexer. Anything
// but a clean null or a sound object (a crash, a sanitizer report, an exception) is a fault.
#include "private/MessageHandlerMap.h"
#include "private/ServerMessages.h"

#include "FuzzFrames.h"

#include "tickwire_test_log.h"

#include <zmq_addon.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>

using namespace Korvane::Datafeed;

namespace {

const bool quiet = tickwire_test::discard_log_lines();

// What the channel that built a message may still do to it before it shares it.
void complete(const std::shared_ptr<ServerMessage>& message)
{
    if (auto recovery = std::dynamic_pointer_cast<RecoveryComplete>(message))
        recovery->set_actual_message_count(recovery->get_expected_message_count());
    if (auto final_message = std::dynamic_pointer_cast<FinalSnapshotMessage>(message))
        final_message->set_actual_message_count(1);
}

// What receivers read, through the read-only form in which messages are shared.
void read_everything(const std::shared_ptr<const ServerMessage>& message, std::ostream& out)
{
    out << *message << message->get_version() << message->get_timestamp();
    if (auto answer = std::dynamic_pointer_cast<const ErrorableResponse>(message))
        out << answer->has_error() << answer->get_response_code().size();
    if (auto permission = std::dynamic_pointer_cast<const SubscribePermissionResponse>(message))
        out << permission->get_port() << permission->get_iv().size()
            << permission->get_one_time_topic().size();
    if (auto update = std::dynamic_pointer_cast<const SnapshotUpdate>(message))
        out << update->get_message_binary().size() << update->get_subject().size();
    if (auto recovery = std::dynamic_pointer_cast<const RecoveryComplete>(message))
        out << recovery->received_all_messages();
    if (auto final_message = std::dynamic_pointer_cast<const FinalSnapshotMessage>(message))
        out << final_message->get_actual_message_count();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)quiet;
    std::ostringstream out;
    const ServerMessages::Source sources[] = {ServerMessages::STREAMING, ServerMessages::CONTROL,
                                              ServerMessages::RECOVERY,
                                              static_cast<ServerMessages::Source>(3)};
    for (const auto source : sources) {
        // Fresh frames each time: a snapshot update takes over its image frame.
        zmq::multipart_t message = fuzz_frames::decode(data, size);
        if (auto built = ServerMessage::build(message, source)) {
            complete(built);
            read_everything(built, out);
        }
    }

    // The out-of-band snapshot channel's path: parser, handler map and demultiplexer.
    using Demux = MessageDemux<zmq::multipart_t&, ServerMessages::StreamingType,
                               std::shared_ptr<ServerMessage>>;
    auto map = std::make_shared<BroadcastMessageHandlerMap<ServerMessages::StreamingType>>();
    map->default_handler = [&out](std::shared_ptr<ServerMessage>& m) { out << *m; };
    map->on_type_ptr_cast<const SnapshotUpdate>(
           ServerMessages::SNAPSHOT_UPDATE,
           [&out](const std::shared_ptr<const SnapshotUpdate>& m) { read_everything(m, out); })
        .on_type_ptr_cast<FinalSnapshotMessage>(
            ServerMessages::SNAPSHOT_COMPLETE, [&out](const std::shared_ptr<FinalSnapshotMessage>& m) {
                complete(m);
                read_everything(m, out);
            });
    auto parser = std::make_shared<BroadcastMessageParser>(ServerMessages::STREAMING);
    auto demux = std::make_shared<Demux>(parser, map);
    zmq::multipart_t message = fuzz_frames::decode(data, size);
    demux->get_parser()->parse(message);
    return 0;
}
