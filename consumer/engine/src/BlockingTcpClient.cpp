#include "private/BlockingTcpClient.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <exception>
#include <vector>

namespace Korvane::Datafeed {

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = boost::asio::deadline_timer::traits_type;

// No completion handler ever reports would-block, so it marks an operation still in progress.
const error_code k_in_progress = asio::error::would_block;

std::vector<std::string> split_at_colons(const std::string& text)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) return pieces;
        start = colon + 1;
    }
}

} // namespace

BlockingTcpClient::BlockingTcpClient() : m_socket(m_io), m_deadline(m_io), m_input(MAX_REPLY_SIZE)
{
    m_deadline.expires_at(boost::posix_time::pos_infin);
    check_deadline();
}

BlockingTcpClient::~BlockingTcpClient()
{
    error_code ignored;
    m_socket.close(ignored);
}

void BlockingTcpClient::check_deadline()
{
    // The actor looks at the time, not at its wait's result: re-arming the timer cancels the
    // wait, and a wait that completed just before a re-arm must not close the new operation.
    if (m_deadline.expires_at() <= Clock::now()) {
        error_code ignored;
        m_socket.close(ignored);
        m_deadline.expires_at(boost::posix_time::pos_infin);
    }
    m_deadline.async_wait([this](const error_code&) { check_deadline(); });
}

void BlockingTcpClient::run_until_done(const error_code& result)
{
    // The deadline actor's wait is always pending, so run_one always has work and blocks until
    // either the operation or the timer completes.
    while (result == k_in_progress) {
        if (m_io.run_one() == 0) m_io.restart();
    }
}

Error BlockingTcpClient::connect(const std::string& host, boost::posix_time::time_duration timeout)
{
    try {
        const std::vector<std::string> pieces = split_at_colons(host);
        if (pieces.size() < 2) return Error(Error::INVALID_ARGUMENT, "No port found in host " + host);

        // The look-up runs before the deadline is armed: the system resolver has no time-out
        // that this client could impose on it.
        tcp::resolver::results_type endpoints;
        try {
            tcp::resolver resolver(m_io);
            endpoints = resolver.resolve(pieces[0], pieces[1], tcp::resolver::address_configured);
        } catch (const std::exception& e) {
            return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + e.what());
        }

        const boost::posix_time::ptime deadline = Clock::now() + timeout;
        m_deadline.expires_at(deadline);
        error_code last = asio::error::host_not_found;
        bool first = true;
        for (const auto& entry : endpoints) {
            // The time-out bounds the whole call: an address is started only while time is
            // left, or a silent service behind several addresses would hold the caller for the
            // system's own connect time-out (minutes) at each further address.
            if (!first && Clock::now() >= deadline) break;
            first = false;
            error_code ignored;
            if (m_socket.is_open()) m_socket.close(ignored);
            error_code result = k_in_progress;
            m_socket.async_connect(entry.endpoint(), [&result](const error_code& ec) { result = ec; });
            run_until_done(result);
            // A connect that completed in the same turn as the deadline finds its socket closed.
            if (!result && m_socket.is_open()) return Error::NoError;
            last = result ? result : error_code(asio::error::operation_aborted);
        }
        return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + last.message());
    } catch (const std::exception& e) {
        return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + e.what());
    }
}

Error BlockingTcpClient::write(const std::string& data, boost::posix_time::time_duration timeout)
{
    try {
        m_deadline.expires_from_now(timeout);
        error_code result = k_in_progress;
        asio::async_write(m_socket, asio::buffer(data), [&result](const error_code& ec, std::size_t) { result = ec; });
        run_until_done(result);
        if (result) return Error(Error::CONNECTION_ERROR, "Unable to write to socket: " + result.message());
        return Error::NoError;
    } catch (const std::exception& e) {
        return Error(Error::CONNECTION_ERROR, std::string("Unable to write to socket: ") + e.what());
    }
}

Error BlockingTcpClient::read_until(char delimiter, boost::posix_time::time_duration timeout, std::string& out)
{
    out.clear();
    try {
        m_deadline.expires_from_now(timeout);
        error_code result = k_in_progress;
        asio::async_read_until(m_socket, m_input, delimiter,
                               [&result](const error_code& ec, std::size_t) { result = ec; });
        run_until_done(result);
        // The buffer's own limit ends the read when it fills without the delimiter.
        if (result == asio::error::not_found) {
            m_input.consume(m_input.size());
            return Error(Error::CONNECTION_ERROR, "Unable to read from socket: no '" + std::string(1, delimiter) +
                                                      "' within " + std::to_string(MAX_REPLY_SIZE) + " bytes");
        }
        if (result) return Error(Error::CONNECTION_ERROR, "Unable to read from socket: " + result.message());
        // Everything received is handed out, bytes after the delimiter included: the caller's
        // exchange is one request and one reply per connection, so nothing is kept for later.
        const auto data = m_input.data();
        out.assign(asio::buffers_begin(data), asio::buffers_end(data));
        m_input.consume(m_input.size());
        return Error::NoError;
    } catch (const std::exception& e) {
        out.clear();
        return Error(Error::CONNECTION_ERROR, std::string("Unable to read from socket: ") + e.what());
    }
}

} // namespace Korvane::Datafeed
