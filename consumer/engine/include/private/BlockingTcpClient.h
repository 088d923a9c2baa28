#pragma once

#include "tickwire/Error.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <string>

namespace Korvane::Datafeed {

// A synchronous TCP client for the short exchanges with the authentication server: unframed
// JSON texts written as they are, replies read up to a delimiter byte. Each call runs the
// client's own I/O context on the calling thread until its operation completes or its deadline
// passes; no thread is started. One thread uses a client; a new client is made per exchange.
class BlockingTcpClient {
public:
    // The most a reply may hold before its delimiter: the authentication server's replies are
    // a few hundred bytes, so a peer that goes on this long without one is not answering.
    static constexpr std::size_t MAX_REPLY_SIZE = 64 * 1024;

    BlockingTcpClient();
    ~BlockingTcpClient();

    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

    // host is "<name>:<port or service>". Every resolved address is tried in turn within the
    // one deadline; once it has passed no further address is tried.
    Error connect(const std::string& host, boost::posix_time::time_duration timeout);
    // Sends every byte of data, adding nothing.
    Error write(const std::string& data, boost::posix_time::time_duration timeout);
    // Receives until the delimiter has arrived, then hands out everything received so far (the
    // delimiter and any bytes after it that came in the same reads). out is empty on error,
    // which is also what MAX_REPLY_SIZE bytes without the delimiter give.
    Error read_until(char delimiter, boost::posix_time::time_duration timeout, std::string& out);

private:
    // Closes the socket when the deadline has passed, which aborts the operation in progress.
    void check_deadline();
    // Runs the context one handler at a time until the operation has stored its result.
    void run_until_done(const boost::system::error_code& result);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::deadline_timer m_deadline;
    boost::asio::streambuf m_input;
};

} // namespace Korvane::Datafeed
