#pragma once

#include "private/ChannelMapping.h"
#include "private/JsonMessages.h"
#include "tickwire/Error.h"

#include "EncryptionWrapper.h"
#include "OtpAuthenticator.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Korvane::Datafeed {

// Bound of each step of an exchange with the authentication server.
extern const boost::posix_time::time_duration TCP_TIMEOUT;

// The session record of one consumer engine: the session flags, the connection id that the
// authentication server assigned, the service's endpoints, the one-time-password login client,
// the session cryptor and the connected state each channel component last reported.
//
// The command thread alone changes the session (flags, id, endpoints, cryptor); other threads
// read the flags, and the components' monitor threads report their connected state. The
// session mutex and the component mutex are never held together.
class ConnectionInfo {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionInfo(const std::shared_ptr<ChannelMapping>& registry);

    ConnectionInfo(const ConnectionInfo&) = delete;
    ConnectionInfo& operator=(const ConnectionInfo&) = delete;

    bool is_connected() const;
    bool is_authenticated() const;
    bool is_logged_in() const;
    void set_connected(bool connected);
    void set_logged_in(bool logged_in);
    void set_authenticated(bool authenticated);
    void set_connection_id(boost::uuids::uuid id);
    boost::uuids::uuid get_connection_id() const;

    std::string get_otp_auth_token() const;
    // No lock: only the command thread uses the cryptor.
    qmx::EncryptionWrapper& get_cryptor() { return m_cryptor; }
    vorn::OtpAuthenticator& get_otp_authenticator() { return m_otp; }
    // Ends the one-time-password session and clears the authenticated flag.
    void clear_otp_session();

    // The authentication steps. Each network step is bounded by TCP_TIMEOUT and by the
    // deadline, whichever comes first, so that the whole of an authentication ends by the
    // deadline of the command that asked for it.
    //
    // Endpoint discovery: "./endpoints_override.cfg" when it has content, else an
    // endpoints_request to the authentication server at host ("<name>:<port>").
    Error update_endpoints(const std::string& host, bool inhouse, Clock::time_point deadline);
    // The one-time-password login over HTTPS; on_renew_failure is called when renewing the
    // login session fails later.
    Error authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& credentials, bool force_input,
                           std::function<void(const std::string&)> on_renew_failure,
                           Clock::time_point deadline);
    // Key agreement and the proof of the login, answered by the connection id. The session key,
    // the connection id and the authenticated flag change together, and only on success.
    Error authenticate_with_server(const std::string& host, Clock::time_point deadline);

    // Endpoints.
    const std::string& get_control_host() const;
    bool get_host(ConsumerChannelTypes::Channel type, std::string& host) const;
    bool get_recovery_host(std::string& host) const;
    bool get_snapshot_host(std::string& host) const;
    bool get_market_data_host(std::string& host) const;
    bool is_valid(const JsonMessages::EndpointsResponse& response) const;
    bool is_enabled(const ChannelMapping::Details& details) const;
    void clear_endpoints();
    Error parse_endpoints(const std::string& text);
    // Replay mode: "tcp://<host>:<port>" is the control endpoint, and without its port the
    // market-data endpoint.
    Error set_hosts(std::string url);

    // Component states. Returns whether the component had reported connected before.
    bool set_connected(boost::uuids::uuid component, bool connected);
    // True once a known, enabled component has reported connected and none such has reported
    // disconnected; components that never reported do not count.
    bool is_fully_connected() const;
    // A consistency hook run after every command; changes nothing.
    void validate();

private:
    mutable std::mutex m_session_mutex;
    std::map<boost::uuids::uuid, bool> m_component_states;
    mutable std::mutex m_component_mutex;
    vorn::OtpAuthenticator m_otp;
    bool m_connected = false;
    bool m_authenticated = false;
    bool m_logged_in = false;
    boost::uuids::uuid m_connection_id{};
    qmx::EncryptionWrapper m_cryptor;
    std::shared_ptr<ChannelMapping> m_registry;
    std::string m_control_host;
    std::map<ConsumerChannelTypes::Channel, std::string> m_hosts;
    std::string m_otp_auth_host;
    std::string m_otp_auth_service;
    std::string m_brel_auth_host;
    std::string m_brel_auth_service;
};

} // namespace Korvane::Datafeed
