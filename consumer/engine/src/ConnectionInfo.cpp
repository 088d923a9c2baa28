#include "private/ConnectionInfo.h"

#include "private/BlockingTcpClient.h"
#include "private/ConsumerUtils.h"

#include "DHWrapper.h"
#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <optional>
#include <string_view>

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

const boost::posix_time::time_duration TCP_TIMEOUT = boost::posix_time::seconds(10);

namespace {

using Clock = ConnectionInfo::Clock;

const char* const ENDPOINTS_OVERRIDE_FILE = "./endpoints_override.cfg";
// The override stands in for one endpoints response, a JSON object of a few hundred bytes.
constexpr size_t MAX_OVERRIDE_FILE_SIZE = 64 * 1024;
// The name of the HTTP header in which the login service expects the auth token.
const char* const AUTH_TOKEN_HEADER = "X-Qvd-Auth-Token";
// Why a step that the deadline left no time for was not started; it then fails as a step that
// timed out would, with its usual error text.
const char* const DEADLINE_PASSED = "deadline passed";

// The bound of one exchange step: TCP_TIMEOUT, or less when the caller's deadline is nearer.
// Empty once the deadline has passed.
std::optional<boost::posix_time::time_duration> step_timeout(Clock::time_point deadline)
{
    const Clock::time_point now = Clock::now();
    if (deadline <= now)
        return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    if (left <= 0)
        return std::nullopt;
    const boost::posix_time::time_duration bound = boost::posix_time::microseconds(left);
    return bound < TCP_TIMEOUT ? bound : TCP_TIMEOUT;
}

Error connect_by(BlockingTcpClient& client, const std::string& host, Clock::time_point deadline)
{
    const auto timeout = step_timeout(deadline);
    if (!timeout)
        return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + DEADLINE_PASSED);
    return client.connect(host, *timeout);
}

Error write_by(BlockingTcpClient& client, const std::string& text, Clock::time_point deadline)
{
    const auto timeout = step_timeout(deadline);
    if (!timeout)
        return Error(Error::CONNECTION_ERROR, std::string("Unable to write to socket: ") + DEADLINE_PASSED);
    return client.write(text, *timeout);
}

// The authentication server's replies are single JSON objects without nested objects, so a
// reply ends at its first '}'.
Error read_by(BlockingTcpClient& client, std::string& reply, Clock::time_point deadline)
{
    reply.clear();
    const auto timeout = step_timeout(deadline);
    if (!timeout)
        return Error(Error::CONNECTION_ERROR, std::string("Unable to read from socket: ") + DEADLINE_PASSED);
    return client.read_until('}', *timeout, reply);
}

// The login client's own network steps honour the command's deadline while this lives, and
// stop honouring it on every way out of the caller.
class OtpDeadline {
public:
    OtpDeadline(vorn::OtpAuthenticator& otp, Clock::time_point deadline) : m_otp(otp)
    {
        m_otp.set_deadline(deadline);
    }
    ~OtpDeadline() { m_otp.clear_deadline(); }

    OtpDeadline(const OtpDeadline&) = delete;
    OtpDeadline& operator=(const OtpDeadline&) = delete;

private:
    vorn::OtpAuthenticator& m_otp;
};

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// UUID text as the authentication server may write it: 32 hexadecimal digits, plain or dashed
// 8-4-4-4-12, optionally in braces. Other spellings that general UUID parsers take (dashes
// elsewhere, a single brace) are refused, since they are not what the server sends.
bool parse_connection_id(const std::string& text, boost::uuids::uuid& id)
{
    std::string_view body = text;
    if (!body.empty() && body.front() == '{') {
        if (body.size() < 2 || body.back() != '}')
            return false;
        body = body.substr(1, body.size() - 2);
    }
    std::string digits;
    if (body.size() == 32) {
        digits = body;
    } else if (body.size() == 36) {
        for (size_t i = 0; i < body.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_place != (body[i] == '-'))
                return false;
            if (!dash_place)
                digits += body[i];
        }
    } else {
        return false;
    }
    boost::uuids::uuid parsed{};
    for (size_t i = 0; i < parsed.size(); ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed.data[i] = static_cast<uint8_t>(high << 4 | low);
    }
    id = parsed;
    return true;
}

std::string local_host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// The pattern takes the host as everything between "tcp://" and the first ':' (no '/', ' ' or
// ':' in it) and the port as 2 to 5 digits that end the text. Matched by hand rather than with
// std::regex, whose matcher recurses once per character and so could exhaust the stack on a
// long application-supplied text; the accepted set is the same.
bool match_replay_url(const std::string& url, std::string& scheme, std::string& host)
{
    static const std::string prefix = "tcp://";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return false;
    const size_t colon = url.find(':', prefix.size());
    if (colon == std::string::npos || colon == prefix.size())
        return false;
    for (size_t i = prefix.size(); i < colon; ++i)
        if (url[i] == '/' || url[i] == ' ')
            return false;
    const size_t port_length = url.size() - colon - 1;
    if (port_length < 2 || port_length > 5)
        return false;
    for (size_t i = colon + 1; i < url.size(); ++i)
        if (url[i] < '0' || url[i] > '9')
            return false;
    scheme = "tcp";
    host = url.substr(prefix.size(), colon - prefix.size());
    return true;
}

} // namespace

ConnectionInfo::ConnectionInfo(const std::shared_ptr<ChannelMapping>& registry) : m_registry(registry) {}

bool ConnectionInfo::is_connected() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_connected;
}

bool ConnectionInfo::is_authenticated() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_authenticated;
}

bool ConnectionInfo::is_logged_in() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_logged_in;
}

void ConnectionInfo::set_connected(bool connected)
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_connected = connected;
}

void ConnectionInfo::set_logged_in(bool logged_in)
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_logged_in = logged_in;
}

void ConnectionInfo::set_authenticated(bool authenticated)
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_authenticated = authenticated;
}

void ConnectionInfo::set_connection_id(boost::uuids::uuid id)
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_connection_id = id;
}

boost::uuids::uuid ConnectionInfo::get_connection_id() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_connection_id;
}

std::string ConnectionInfo::get_otp_auth_token() const
{
    return m_otp.get_otp_auth_token();
}

void ConnectionInfo::clear_otp_session()
{
    m_otp.clear_otp_session();
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_authenticated = false;
}

Error ConnectionInfo::update_endpoints(const std::string& host, bool inhouse, Clock::time_point deadline)
{
    std::string response;
    // A file that is refused is ignored as a missing one is, with its ERROR line.
    if (ConsumerUtils::read_small_file(ENDPOINTS_OVERRIDE_FILE, MAX_OVERRIDE_FILE_SIZE, response) ==
        ConsumerUtils::FileReadResult::READ) {
        VORN_INFO("Overriding endpoints response with the contents of endpoints_override.cfg: " << response);
    }

    if (response.empty()) {
        // The client closes the connection when it goes out of scope, on every path.
        BlockingTcpClient client;
        Error result = connect_by(client, host, deadline);
        if (result != Error::NoError)
            return result;
        JsonMessages::EndpointsRequest request;
        request.inhouse_request = inhouse;
        result = write_by(client, request.json_string(), deadline);
        if (result != Error::NoError)
            return result;
        result = read_by(client, response, deadline);
        if (result != Error::NoError)
            return result;
    }

    VORN_CATDEBUG(vorn::DEB_TRACE, "Endpoints response: " << response);
    return parse_endpoints(response);
}

Error ConnectionInfo::authenticate_otp(const vorn::OtpAuthenticator::ConnectionInfo& credentials,
                                       bool force_input, std::function<void(const std::string&)> on_renew_failure,
                                       Clock::time_point deadline)
{
    m_otp.set_connection_info(credentials, force_input);
    std::string otp_host;
    std::string otp_service;
    std::string brel_host;
    std::string brel_service;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        otp_host = m_otp_auth_host;
        otp_service = m_otp_auth_service;
        brel_host = m_brel_auth_host;
        brel_service = m_brel_auth_service;
    }
    m_otp.set_otp_endpoints(otp_host, otp_service, AUTH_TOKEN_HEADER);
    m_otp.set_brel_endpoints(brel_host, brel_service);

    std::string error_text;
    const OtpDeadline bounded(m_otp, deadline);
    if (m_otp.authenticate(error_text, std::move(on_renew_failure)))
        return Error::NoError;
    return Error(Error::REQUEST_FAILED, error_text);
}

Error ConnectionInfo::authenticate_with_server(const std::string& host, Clock::time_point deadline)
{
    const Error no_communication(Error::CONNECTION_ERROR, "Could not communicate with authentication server");
    const Error bad_reply(Error::PROTOCOL_ERROR, "Server sent bad reply message");

    // One connection for the whole exchange, closed when the client goes out of scope.
    BlockingTcpClient client;
    Error result = connect_by(client, host, deadline);
    if (result != Error::NoError) {
        VORN_ERROR(result.description());
        return no_communication;
    }

    result = write_by(client, JsonMessages::LoginRequest().json_string(), deadline);
    if (result != Error::NoError)
        return result;
    std::string reply;
    result = read_by(client, reply, deadline);
    if (result != Error::NoError)
        return result;

    JsonMessages::PublicKeyMessage server_key;
    const std::string bad_key_text = "Bad public_key message from server: " + log_excerpt(reply);
    result = server_key.parse(reply);
    if (result != Error::NoError) {
        VORN_ERROR(bad_key_text);
        return result;
    }
    if (!server_key.error.empty()) {
        VORN_ERROR(bad_key_text);
        return Error(Error::PROTOCOL_ERROR, server_key.error);
    }
    if (server_key.public_key.empty()) {
        VORN_ERROR(bad_key_text);
        return bad_reply;
    }

    qmx::DHWrapper key_agreement;
    std::string error_text;
    unsigned long code = key_agreement.generate_keys(error_text);
    if (code != 0)
        return Error(Error::PROTOCOL_ERROR, "Error " + std::to_string(code) + " generating keys: " + error_text);
    std::string own_key;
    code = key_agreement.public_key(own_key, error_text);
    if (code != 0)
        return Error(Error::PROTOCOL_ERROR, "Error " + std::to_string(code) + " retrieving keys: " + error_text);

    result = write_by(client, JsonMessages::PublicKeyMessage(own_key).json_string(), deadline);
    if (result != Error::NoError) {
        VORN_ERROR(result.description());
        return no_communication;
    }
    code = key_agreement.derive_secret(server_key.public_key, error_text);
    if (code != 0)
        return Error(Error::PROTOCOL_ERROR,
                     "Error " + std::to_string(code) + " generating shared secret: " + error_text);

    result = read_by(client, reply, deadline);
    if (result != Error::NoError) {
        VORN_ERROR(result.description());
        return no_communication;
    }
    JsonMessages::KeyExchangeComplete exchange;
    const std::string bad_exchange_text = "Bad key_exchange_result from server: " + log_excerpt(reply);
    result = exchange.parse(reply);
    if (result != Error::NoError) {
        VORN_ERROR(bad_exchange_text);
        return result;
    }
    if (!exchange.error.empty()) {
        VORN_ERROR(bad_exchange_text);
        return Error(Error::PROTOCOL_ERROR, exchange.error);
    }

    // The agreed key stays here until the server has accepted the token: keying the session
    // cryptor earlier would leave a failed handshake with the new key beside the previous
    // connection id, and every later control request encrypted with a key the server never
    // tied to that id.
    const std::shared_ptr<std::vector<uint8_t>> session_key = key_agreement.shared_key();
    if (!session_key || session_key->size() != qmx::EncryptionWrapper::KEY_LENGTH) {
        VORN_ERROR("Key agreement with the authentication server gave no usable session key");
        return bad_reply;
    }

    std::string token;
    {
        const OtpDeadline bounded(m_otp, deadline);
        if (!m_otp.get_datafeed_token(token, error_text))
            return Error(Error::REQUEST_FAILED, error_text);
    }

    const qmx::EncryptionWrapper session_cryptor(*session_key);
    qmx::EncryptionWrapper::data_type cipher;
    qmx::EncryptionWrapper::key_type iv;
    code = session_cryptor.encrypt(token, cipher, iv, error_text);
    if (code != 0)
        return Error(Error::PROTOCOL_ERROR,
                     "Error " + std::to_string(code) + " encrypting datafeed token: " + error_text);

    const JsonMessages::AuthenticationRequest request(ConsumerUtils::bytes_to_hex(iv.data(), iv.size()),
                                                      ConsumerUtils::bytes_to_hex(cipher.data(), cipher.size()));
    result = write_by(client, request.json_string(), deadline);
    if (result != Error::NoError) {
        VORN_ERROR(result.description());
        return no_communication;
    }
    result = read_by(client, reply, deadline);
    if (result != Error::NoError) {
        VORN_ERROR(result.description());
        return no_communication;
    }

    JsonMessages::AuthenticationResponse answer;
    const std::string bad_answer_text = "Bad key_exchange_result from server: " + log_excerpt(reply);
    if (answer.parse(reply) != Error::NoError) {
        VORN_ERROR(bad_answer_text);
        return bad_reply;
    }
    if (!answer.error.empty()) {
        VORN_ERROR(bad_answer_text);
        return Error(Error::PROTOCOL_ERROR, answer.error);
    }
    if (answer.connection_id.empty() || answer.expire_time.empty()) {
        VORN_ERROR(bad_answer_text);
        return bad_reply;
    }
    boost::uuids::uuid connection_id{};
    if (!parse_connection_id(answer.connection_id, connection_id)) {
        VORN_ERROR(log_excerpt(answer.connection_id) << " is not a valid uuid");
        return bad_reply;
    }

    // Only the command thread uses the cryptor, and it is here.
    m_cryptor.set_key(*session_key);
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_connection_id = connection_id;
        m_authenticated = true;
    }
    VORN_INFO("Authenticated successfully, connection id: " << boost::uuids::to_string(connection_id)
                                                            << ", expires " << answer.expire_time);
    return Error::NoError;
}

const std::string& ConnectionInfo::get_control_host() const
{
    return m_control_host;
}

bool ConnectionInfo::get_host(ConsumerChannelTypes::Channel type, std::string& host) const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    const auto found = m_hosts.find(type);
    if (found == m_hosts.end())
        return false;
    host = found->second;
    return true;
}

bool ConnectionInfo::get_recovery_host(std::string& host) const
{
    return get_host(ConsumerChannelTypes::RECOVERY_CHANNEL, host);
}

bool ConnectionInfo::get_snapshot_host(std::string& host) const
{
    return get_host(ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, host);
}

bool ConnectionInfo::get_market_data_host(std::string& host) const
{
    return get_host(ConsumerChannelTypes::MARKET_DATA_CHANNEL, host);
}

bool ConnectionInfo::is_valid(const JsonMessages::EndpointsResponse& response) const
{
    return !response.broadcast_control.empty() && !response.otp_auth_host.empty() &&
           !response.otp_auth_service.empty() && !response.brel_auth_host.empty() &&
           !response.brel_auth_service.empty();
}

bool ConnectionInfo::is_enabled(const ChannelMapping::Details& details) const
{
    const ConsumerChannelTypes::Channel type = details.get_type();
    if (type == ConsumerChannelTypes::CONTROL_CHANNEL)
        return true;
    std::string ignored;
    return get_host(type, ignored);
}

void ConnectionInfo::clear_endpoints()
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_control_host.clear();
    m_hosts.clear();
    m_otp_auth_host.clear();
    m_otp_auth_service.clear();
    m_brel_auth_host.clear();
    m_brel_auth_service.clear();
}

Error ConnectionInfo::parse_endpoints(const std::string& text)
{
    JsonMessages::EndpointsResponse response;
    Error parsed = response.parse(text);
    if (parsed != Error::NoError)
        return parsed;
    if (!is_valid(response)) {
        const Error invalid(Error::INVALID_ARGUMENT, "Invalid response from authentication server");
        VORN_ERROR(invalid.description() << ": " << log_excerpt(text));
        return invalid;
    }

    // Replaced in one hold of the lock, so that no reader sees the endpoints half cleared.
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_hosts.clear();
    m_control_host = response.broadcast_control;
    m_otp_auth_host = response.otp_auth_host;
    m_otp_auth_service = response.otp_auth_service;
    m_brel_auth_host = response.brel_auth_host;
    m_brel_auth_service = response.brel_auth_service;
    if (!response.broadcast_host.empty())
        m_hosts[ConsumerChannelTypes::MARKET_DATA_CHANNEL] = response.broadcast_host;
    if (!response.broadcast_recovery.empty())
        m_hosts[ConsumerChannelTypes::RECOVERY_CHANNEL] = response.broadcast_recovery;
    if (!response.broadcast_snapshot.empty())
        m_hosts[ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL] = response.broadcast_snapshot;
    return Error::NoError;
}

Error ConnectionInfo::set_hosts(std::string url)
{
    std::string scheme;
    std::string host;
    if (!match_replay_url(url, scheme, host))
        return Error(Error::INVALID_ARGUMENT,
                     "Invalid host: " + url +
                         " Please enter URL in the following format: tcp://<host>:<port>, example: tcp://" +
                         local_host_name() + ":5500");
    std::lock_guard<std::mutex> lock(m_session_mutex);
    // The subscriber channels add their own publisher ports to the market-data host.
    m_hosts[ConsumerChannelTypes::MARKET_DATA_CHANNEL] = scheme + "://" + host;
    m_control_host = std::move(url);
    return Error::NoError;
}

bool ConnectionInfo::set_connected(boost::uuids::uuid component, bool connected)
{
    std::lock_guard<std::mutex> lock(m_component_mutex);
    bool& state = m_component_states[component];
    const bool was = state;
    state = connected;
    return was;
}

bool ConnectionInfo::is_fully_connected() const
{
    std::map<boost::uuids::uuid, bool> states;
    {
        std::lock_guard<std::mutex> lock(m_component_mutex);
        if (m_component_states.empty())
            return false;
        states = m_component_states;
    }
    // The registry and the host table are consulted after the component mutex is released:
    // get_host takes the session mutex, and the two are never held together.
    bool result = true;
    for (const auto& [id, connected] : states) {
        const ChannelMapping::DetailsPtr details = m_registry ? m_registry->get_by_id(id) : nullptr;
        if (!details || !is_enabled(*details))
            continue;
        result = result && connected;
    }
    return result;
}

void ConnectionInfo::validate()
{
    // A hook for consistency checks after each command; it may read the session, never change it.
    [[maybe_unused]] const bool connected = is_connected();
    [[maybe_unused]] const bool authenticated = is_authenticated();
    [[maybe_unused]] const bool logged_in = is_logged_in();
    [[maybe_unused]] const bool fully_connected = is_fully_connected();
}

} // namespace Korvane::Datafeed
