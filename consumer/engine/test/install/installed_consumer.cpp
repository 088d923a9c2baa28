// Built against an installed libtickwire only (its headers and the shared library under the
// prefix), as an application is: builds options for replay mode, makes a consumer, tries to
// connect to a port where nothing listens, and reads a market-data message through the exported
// message classes. Exits 0 when every call came back without a crash or a hang.
#include <tickwire/Error.h>
#include <tickwire/FEConsumer.h>
#include <tickwire/FEConsumerOptions.h>

#include <MD_Message.h>
#include <MD_mInt.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace {

// A loopback port that was free a moment ago, so that the connection is refused.
int unused_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

int main()
{
    using Korvane::Datafeed::Error;
    using Korvane::Datafeed::FEConsumer;
    using Korvane::Datafeed::FEConsumerOptions;

    const std::string host = "tcp://127.0.0.1:" + std::to_string(unused_port());
    FEConsumerOptions options;
    options.set_worker_count(1).set_mode(FEConsumerOptions::REPLAY, host);
    std::cout << options;

    FEConsumer consumer(options);
    consumer.timeout_sec(2);
    const Error connected = consumer.connect();
    std::cout << "connect to " << host << ": code " << connected.code() << " "
              << connected.description() << "\n";

    // Fields can be added only under a field map; an empty message shows that the message
    // classes are exported and their headers compile in an application.
    MD::mInt message(false);
    int sequence = 0;
    if (message.getInt(6, sequence)) {
        std::cerr << "an empty message reads a field\n";
        return 1;
    }
    std::cout << "empty message of " << message.getSize() << " bytes\n";
    return 0;
}
