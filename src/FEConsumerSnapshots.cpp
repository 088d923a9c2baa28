// Snapshots: the end of a subscription's snapshot (the server's SNAPSHOT_COMPLETE and
// SNAPSHOT_ERROR relayed by the Workers, and the Workers' answers), and out-of-band snapshot
// requests with their answers.
#include "private/FEConsumerImpl.h"

#include "private/ServerMessages.h"

#include "vorn_log.h"

namespace Korvane::Datafeed {

void FEConsumerImpl::handle_request_snapshot(std::shared_ptr<Command> command) { not_available(command); }
void FEConsumerImpl::handle_snapshot_complete_ack(std::shared_ptr<Command>) {}
void FEConsumerImpl::handle_out_of_band_snapshot_control_message(std::shared_ptr<Command>) {}

void FEConsumerImpl::finish_snapshot_if_complete(const std::shared_ptr<Subscription>&) {}

void FEConsumerImpl::handle_snapshot_permission_response(const std::shared_ptr<Command>& command,
                                                         const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_snapshot_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_snapshot_complete(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    command->awaiting_response = true;
    (void)message;
}

void FEConsumerImpl::handle_snapshot_error(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    command->awaiting_response = true;
    (void)message;
}

} // namespace Korvane::Datafeed
