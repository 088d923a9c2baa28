// Recovery and file requests: the RECOVER and REQUEST_FILE handlers, the server's answers to
// them, the end of a recovery, and the field-map download after a log-in.
#include "private/FEConsumerImpl.h"

#include "private/ServerMessages.h"

#include "vorn_log.h"

namespace Korvane::Datafeed {

void FEConsumerImpl::handle_request_file(std::shared_ptr<Command> command) { not_available(command); }
void FEConsumerImpl::handle_recover(std::shared_ptr<Command> command) { not_available(command); }
void FEConsumerImpl::request_field_map() {}

void FEConsumerImpl::handle_recovery_permission_response(const std::shared_ptr<Command>& command,
                                                         const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_recovery_response(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_configuration_response(const std::shared_ptr<Command>& command,
                                                   const ServerMessage& message)
{
    unhandled_message(command, message);
}

void FEConsumerImpl::handle_recovery_complete(const std::shared_ptr<Command>& command, const ServerMessage& message)
{
    unhandled_message(command, message);
}

} // namespace Korvane::Datafeed
