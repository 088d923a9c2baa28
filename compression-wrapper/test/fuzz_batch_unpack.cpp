// Fuzz target: the relay's handling of one compressed batch (metadata frame and LZ4 block),
// from decoding the metadata through decompression and unpacking to sending the messages.
#include "FuzzBatchInput.h"
#include "Lz4Compressor.h"
#include "ZmqDecompressor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "tickwire_test_log.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// One relay for the whole run, as a subscriber channel keeps one.
struct Relay {
    std::shared_ptr<qmx::ISocketFactory> sockets = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 16);
    std::shared_ptr<qmx::IPollFactory> polls = std::make_shared<qmx::ZmqPollFactory>();
    std::shared_ptr<qmx::Poller> poller = std::make_shared<qmx::Poller>("Fuzz", polls, 1000, sockets);
    std::unique_ptr<qmx::ZmqDecompressor> relay;
    std::shared_ptr<qmx::ISocket> owner;

    Relay()
    {
        tickwire_test::discard_log_lines();
        relay = std::make_unique<qmx::ZmqDecompressor>(sockets, poller, std::make_shared<qmx::Lz4Compressor>());
        owner = sockets->create_shared(ZMQ_PAIR);
        int zero = 0;
        owner->setsockopt(ZMQ_SNDHWM, &zero, sizeof(zero));
        owner->setsockopt(ZMQ_RCVHWM, &zero, sizeof(zero));
        owner->connect(relay->get_address());
    }
};

Relay& the_relay()
{
    // Never destroyed: libFuzzer may exit from any input.
    static Relay* relay = new Relay();
    return *relay;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Relay& r = the_relay();
    const uint64_t before = r.relay->get_unpacked_message_count();
    zmq::multipart_t batch = qmx_test::batch_from_fuzz_input(data, size);
    r.relay->handle_decompression(batch);

    // Every message the relay counted must arrive, each whole and with at least one frame
    // (messages without frames are counted but never sent).
    uint64_t received = 0;
    zmq::multipart_t message;
    while (r.owner->recv(message, ZMQ_DONTWAIT)) {
        if (message.empty())
            std::abort();
        ++received;
    }
    if (received > r.relay->get_unpacked_message_count() - before)
        std::abort();
    return 0;
}
