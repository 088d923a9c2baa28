// Fuzz target: arbitrary bytes are a reply of the authentication server, as the endpoint
// discovery and the authentication handshake read it, and the content of
// "./endpoints_override.cfg". Beyond "no crash", the target aborts when
//   - a reply that parses does not survive a write-then-parse round trip: written out and
//     parsed into a fresh message of its kind, every member comes back as it was, and writing
//     that message again gives the same text;
//   - a reply that does not parse changes the message it was parsed into;
//   - the endpoint parse of the session disagrees with the reply's own parse: it fails with the
//     same error, refuses exactly the replies that lack a required endpoint and keeps the
//     previous endpoints then, and otherwise stores the reply's endpoints;
//   - discovery from the override file disagrees with the endpoint parse of its content (an
//     empty file falls through to the network, which the passed deadline refuses).
#include "private/ConnectionInfo.h"
#include "private/JsonMessages.h"

#include "tickwire_test_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

using namespace Korvane::Datafeed;
using namespace Korvane::Datafeed::JsonMessages;

namespace {

const bool quiet = tickwire_test::discard_log_lines();

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Every member of each reply kind, base members first, for comparing two messages whole.
auto members(const EndpointsResponse& m)
{
    return std::tie(m.message_type, m.protocol_version, m.message_timestamp, m.broadcast_host,
                    m.broadcast_control, m.broadcast_recovery, m.broadcast_snapshot, m.otp_auth_host,
                    m.otp_auth_service, m.brel_auth_host, m.brel_auth_service);
}
auto members(const PublicKeyMessage& m)
{
    return std::tie(m.message_type, m.protocol_version, m.message_timestamp, m.public_key, m.error);
}
auto members(const KeyExchangeComplete& m)
{
    return std::tie(m.message_type, m.protocol_version, m.message_timestamp, m.error);
}
auto members(const AuthenticationResponse& m)
{
    return std::tie(m.message_type, m.protocol_version, m.message_timestamp, m.error, m.connection_id,
                    m.expire_time);
}

// Parses the reply as one kind; returns what the parse gave and leaves the message in `out`.
template <class Reply>
Error check_round_trip(const std::string& text, Reply& out)
{
    const Reply before = out;
    const Error parsed = out.parse(text);
    if (parsed != Error::NoError) {
        check(parsed.code() == Error::INVALID_ARGUMENT);
        check(members(out) == members(before));
        return parsed;
    }
    const std::string written = out.json_string();
    Reply again;
    check(again.parse(written) == Error::NoError);
    check(members(again) == members(out));
    check(again.json_string() == written);
    return parsed;
}

// Endpoints stored before every input, so that a refused reply can be seen to keep them.
const char* const PREVIOUS =
    "{\"broadcast_host\":\"tcp://md\",\"broadcast_control\":\"tcp://control:1\","
    "\"broadcast_recovery\":\"tcp://recovery:2\",\"otp_auth_host\":\"otp\",\"otp_auth_service\":\"/otp\","
    "\"brel_auth_host\":\"brel\",\"brel_auth_service\":\"/brel\"}";

struct Stored {
    std::string control;
    bool has[4] = {};
    std::string host[4];
    bool operator==(const Stored&) const = default;
};

Stored stored(const ConnectionInfo& session)
{
    Stored s;
    s.control = session.get_control_host();
    for (const auto type : {ConsumerChannelTypes::CONTROL_CHANNEL, ConsumerChannelTypes::RECOVERY_CHANNEL,
                            ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL,
                            ConsumerChannelTypes::MARKET_DATA_CHANNEL})
        s.has[type] = session.get_host(type, s.host[type]);
    return s;
}

// What the session must hold after a valid reply, from the reply's own members.
Stored expected(const EndpointsResponse& reply)
{
    Stored s;
    s.control = reply.broadcast_control;
    const std::pair<ConsumerChannelTypes::Channel, const std::string*> hosts[] = {
        {ConsumerChannelTypes::RECOVERY_CHANNEL, &reply.broadcast_recovery},
        {ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL, &reply.broadcast_snapshot},
        {ConsumerChannelTypes::MARKET_DATA_CHANNEL, &reply.broadcast_host}};
    for (const auto& [type, host] : hosts) {
        s.has[type] = !host->empty();
        if (s.has[type])
            s.host[type] = *host;
    }
    return s;
}

// The override file is read from the working directory. The target reads it in a directory of
// its own, never where it was started, and goes back at once, so that libFuzzer's crash inputs
// still land where it was started unless the crash is in the read itself.
class OverrideDirectory {
public:
    OverrideDirectory()
    {
        std::string path = (std::filesystem::temp_directory_path() / "fuzz_endpoint_replies.XXXXXX").string();
        check(::mkdtemp(path.data()) != nullptr);
        m_path = path;
        m_home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        check(m_home >= 0);
    }
    ~OverrideDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
        ::close(m_home);
    }
    OverrideDirectory(const OverrideDirectory&) = delete;
    OverrideDirectory& operator=(const OverrideDirectory&) = delete;

    Error discover(ConnectionInfo& session, const std::string& content)
    {
        std::ofstream(m_path / "endpoints_override.cfg", std::ios::binary | std::ios::trunc) << content;
        check(::chdir(m_path.c_str()) == 0);
        // A deadline already passed: an empty file would otherwise send the request out.
        const Error result = session.update_endpoints("localhost:1", false, ConnectionInfo::Clock::now());
        check(::fchdir(m_home) == 0);
        return result;
    }

private:
    std::filesystem::path m_path;
    int m_home = -1;
};

void check_endpoints(ConnectionInfo& session, OverrideDirectory& directory, const std::string& text)
{
    EndpointsResponse reply;
    const Error own = reply.parse(text);
    const bool valid = !reply.broadcast_control.empty() && !reply.otp_auth_host.empty() &&
                       !reply.otp_auth_service.empty() && !reply.brel_auth_host.empty() &&
                       !reply.brel_auth_service.empty();

    check(session.parse_endpoints(PREVIOUS) == Error::NoError);
    const Stored previous = stored(session);
    const Error result = session.parse_endpoints(text);
    const Stored after = stored(session);
    if (own != Error::NoError) {
        check(result == own);
        check(after == previous);
    } else if (!valid) {
        check(result == Error(Error::INVALID_ARGUMENT, "Invalid response from authentication server"));
        check(after == previous);
    } else {
        check(result == Error::NoError);
        check(after == expected(reply));
    }

    check(session.parse_endpoints(PREVIOUS) == Error::NoError);
    const Error discovered = directory.discover(session, text);
    if (text.empty()) {
        check(discovered.code() == Error::CONNECTION_ERROR);
        check(stored(session) == previous);
    } else {
        check(discovered == result);
        check(stored(session) == after);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)quiet;
    static ConnectionInfo session(nullptr);
    static OverrideDirectory directory;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The handshake reads a reply up to its first '}'; the override file is taken whole.
    const size_t brace = text.find('}');
    const std::string replies[] = {text, brace == std::string::npos ? text : text.substr(0, brace + 1)};
    for (const std::string& reply : replies) {
        EndpointsResponse endpoints;
        PublicKeyMessage key;
        KeyExchangeComplete exchange;
        AuthenticationResponse answer;
        const Error parsed = check_round_trip(reply, endpoints);
        // Every kind accepts the same texts: the kinds differ only in the members they read.
        check(check_round_trip(reply, key) == parsed);
        check(check_round_trip(reply, exchange) == parsed);
        check(check_round_trip(reply, answer) == parsed);
    }
    check_endpoints(session, directory, text);
    return 0;
}
