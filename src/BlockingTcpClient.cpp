/*
 * Turns Boost.Asio's asynchronous connect, write and read-until-delimiter into blocking calls with
 * timeouts. Each call arms the one deadline timer, starts a single asynchronous operation whose
 * handler stores its error code in a local, and runs the io_context one handler at a time until
 * that code leaves the in-progress sentinel. When the timer's handler finds the deadline passed,
 * it closes the socket, which makes the pending operation complete with an error, and then sets
 * the deadline back to never. The timer, socket and io_context are shared by all three operations,
 * so calls must not overlap.
 */
#include "private/BlockingTcpClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <iterator>
#include <vector>

namespace Korvane::Datafeed {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// No completion handler ever stores this, so it marks an operation still in progress.
const boost::system::error_code IN_PROGRESS(boost::asio::error::would_block);

} // namespace

// The deadline starts at never, and check_deadline starts the timer wait that re-arms itself for
// the object's whole life.
BlockingTcpClient::BlockingTcpClient() : m_socket(m_io), m_deadline(m_io)
{
    m_deadline.expires_at(boost::posix_time::pos_infin);
    check_deadline();
}

BlockingTcpClient::~BlockingTcpClient() = default;

void BlockingTcpClient::check_deadline()
{
    // Closing the socket makes the pending operation's handler run with an error, so
    // run_until_done returns. Setting the deadline to never stops it from firing again and tells
    // connect that the time is spent.
    if (m_deadline.expires_at() <= asio::deadline_timer::traits_type::now()) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        m_deadline.expires_at(boost::posix_time::pos_infin);
    }
    // Changing the expiry cancels the pending wait, and its handler still runs here, so the new
    // deadline is always checked and waited on.
    m_deadline.async_wait([this](const boost::system::error_code&) { check_deadline(); });
}

void BlockingTcpClient::run_until_done(const boost::system::error_code& result)
{
    // The context may have stopped after running out of work, and it must be restarted before
    // run_one can run handlers again.
    if (m_io.stopped())
        m_io.restart();
    // run_one may run the timer's handler rather than the operation's; the loop ends only when the
    // operation's handler has stored a result.
    while (result == IN_PROGRESS)
        m_io.run_one();
}

Error BlockingTcpClient::connect(const std::string& host, boost::posix_time::time_duration timeout)
{
    // host must be "name:port". For "db1:5000:x": colon is 3, name is "db1", and port is "5000",
    // cut at the second colon.
    const auto colon = host.find(':');
    if (colon == std::string::npos)
        return Error(Error::INVALID_ARGUMENT, "No port found in host " + host);
    const std::string name = host.substr(0, colon);
    const auto next = host.find(':', colon + 1);
    const std::string port = host.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);

    tcp::resolver::results_type endpoints;
    try {
        tcp::resolver resolver(m_io);
        // Resolving is synchronous and reports failure by throwing; the throw becomes a
        // CONNECTION_ERROR.
        endpoints = resolver.resolve(name, port, tcp::resolver::address_configured);
    } catch (const std::exception& e) {
        return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + e.what());
    }

    // One deadline covers the attempts on all resolved addresses together.
    m_deadline.expires_from_now(timeout);
    // With no resolved endpoints the loop never runs, and the error reads host_not_found.
    boost::system::error_code result = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        // An expired deadline has closed the socket and set itself to never: the time for the
        // whole connect is spent, so no further address gets a try.
        if (m_deadline.expires_at() == boost::posix_time::pos_infin)
            break;
        boost::system::error_code ignored;
        // This discards any socket left open by a failed earlier attempt.
        m_socket.close(ignored);
        result = IN_PROGRESS;
        m_socket.async_connect(entry.endpoint(), [&result](const boost::system::error_code& ec) { result = ec; });
        run_until_done(result);
        // If the deadline closed the socket after an error-free connect, the attempt is counted as
        // aborted.
        if (!result && m_socket.is_open()) {
            m_deadline.expires_at(boost::posix_time::pos_infin);
            return Error::NoError;
        }
        if (!result)
            result = asio::error::operation_aborted;
    }
    // The deadline is reset so a leftover expiry cannot close a socket opened by a later call.
    m_deadline.expires_at(boost::posix_time::pos_infin);
    return Error(Error::CONNECTION_ERROR, "Unable to connect to " + host + ": " + result.message());
}

Error BlockingTcpClient::write(const std::string& data, boost::posix_time::time_duration timeout)
{
    m_deadline.expires_from_now(timeout);
    boost::system::error_code result = IN_PROGRESS;
    asio::async_write(m_socket, asio::buffer(data),
                      [&result](const boost::system::error_code& ec, size_t) { result = ec; });
    run_until_done(result);
    // The deadline is reset right away so it cannot close the socket between calls.
    m_deadline.expires_at(boost::posix_time::pos_infin);
    if (result)
        return Error(Error::CONNECTION_ERROR, "Unable to write to socket: " + result.message());
    return Error::NoError;
}

Error BlockingTcpClient::read_until(char delimiter, boost::posix_time::time_duration timeout, std::string& out)
{
    out.clear();
    m_deadline.expires_from_now(timeout);
    boost::system::error_code result = IN_PROGRESS;
    asio::async_read_until(m_socket, m_input, delimiter,
                           [&result](const boost::system::error_code& ec, size_t) { result = ec; });
    run_until_done(result);
    m_deadline.expires_at(boost::posix_time::pos_infin);
    if (result)
        return Error(Error::CONNECTION_ERROR, "Unable to read from socket: " + result.message());
    // out gets the whole buffer, including the delimiter and any bytes read past it. Consuming
    // everything means the next call starts from newly read data only.
    out.assign(asio::buffers_begin(m_input.data()), asio::buffers_end(m_input.data()));
    m_input.consume(m_input.size());
    return Error::NoError;
}

} // namespace Korvane::Datafeed
