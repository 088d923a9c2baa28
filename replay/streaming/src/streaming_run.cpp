#include "streaming_run.h"

#include "constants.h"
#include "control_channel_handler.h"
#include "market_data_channel_list.h"
#include "market_data_publisher_channel_handler.h"
#include "memory_release.h"
#include "ott_map.h"
#include "topic_trie.h"

#include <vorn_log.h>

#include <zmq.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace replay {
namespace {

const std::string DASHES(44, '-');
constexpr int MAX_SOCKETS = 1023;

// True while Phase 2 runs. Set before the handlers are installed, so that a signal that comes
// at any moment after that, even before the threads have started, ends the run.
std::atomic<bool> G_KeepRunning{false};
// The number of the signal that ended the run, for the main thread's line: a handler may not
// log (the logger locks and allocates).
std::atomic<int> G_Signal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

void signal_handler(int signal)
{
    G_Signal.store(signal);
    G_KeepRunning.exchange(false);
}

// Blocks SIGINT and SIGTERM on the calling thread while it lives, so that the threads started
// meanwhile inherit the block and the signals reach the main thread, whose sleep they cut
// short.
class BlockStopSignals {
public:
    BlockStopSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        m_blocked = pthread_sigmask(SIG_BLOCK, &set, &m_previous) == 0;
    }
    ~BlockStopSignals()
    {
        if (m_blocked)
            pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    BlockStopSignals(const BlockStopSignals&) = delete;
    BlockStopSignals& operator=(const BlockStopSignals&) = delete;

private:
    sigset_t m_previous;
    bool m_blocked = false;
};

} // namespace

bool run_streaming(const Cache& cache, const StreamingOptions& options, uint8_t num_publishers)
{
    std::shared_ptr<zmq::context_t> inproc_context;
    std::shared_ptr<zmq::context_t> external_context;
    try {
        // The in-process endpoints need no I/O thread; the TCP ports get one per publisher.
        inproc_context = std::make_shared<zmq::context_t>(0, MAX_SOCKETS);
        external_context = std::make_shared<zmq::context_t>(num_publishers, MAX_SOCKETS);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Unable to create the ZeroMQ contexts of Phase 2: " << e.what());
        return false;
    }
    auto ott_to_real = std::make_shared<OneTimeTopicMap>();
    auto channel_list = std::make_shared<MarketDataChannelList>(cache);

    std::vector<std::unique_ptr<MarketDataPublisherChannelHandler>> publishers;
    for (size_t i = 0; i < num_publishers && i < options.publisher_ports.size(); ++i) {
        const uint16_t port = options.publisher_ports[i];
        if (!channel_list->add(port)) {
            VORN_ERROR("Unable to create publisher on port" << port);
            continue;
        }
        publishers.push_back(std::make_unique<MarketDataPublisherChannelHandler>(
            startup_options::PUB_CH_NAME + std::to_string(i + 1), port,
            startup_options::INTERNAL_ROUTER_ADDR, external_context, inproc_context,
            options.hwm, ott_to_real, cache, options.replay, options.sequence_field));
    }

    VORN_INFO(DASHES);
    VORN_INFO("Final state of cache: ");
    VORN_INFO("tickers: " << cache.size());
    std::vector<std::string> topics;
    topics.reserve(cache.size());
    for (const auto& [topic, messages] : cache) {
        topics.push_back(topic);
        VORN_INFO(topic << ":" << messages.size());
    }

    std::shared_ptr<TopicTrie> trie;
    if (!TopicTrie::make_trie(topics, trie) || !trie) {
        VORN_ERROR("Unable to convert list of topics into trie cache");
        return false;
    }
    VORN_CATDEBUG(vorn::DEB_APP, "Completing coverting list of topics into trie cache");

    auto control = std::make_unique<ControlChannelHandler>(
        startup_options::CONTROL_CH_NAME, options.control_port,
        startup_options::INTERNAL_ROUTER_ADDR, external_context, inproc_context, options.hwm,
        ott_to_real, channel_list, trie);

    G_Signal = 0;
    G_KeepRunning = true;
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);

    VORN_INFO(DASHES);
    VORN_INFO("Phase 2 prework done. Starting Phase 2: streaming");
    {
        BlockStopSignals blocked;
        try {
            control->start();
            for (auto& publisher : publishers)
                publisher->start();
        } catch (const std::exception& e) {
            // The handlers that did start are stopped by their destructors.
            VORN_ERROR("Unable to start the threads of Phase 2: " << e.what());
            return false;
        }
    }

    MemoryRelease memory;
    while (G_KeepRunning.load()) {
        ::sleep(1); // a signal to this thread cuts the sleep short
        (void)memory.tick();
    }
    VORN_INFO("Received signal [" << G_Signal.load() << "].  Exiting.");

    control->stop();
    for (auto& publisher : publishers)
        publisher->stop();
    VORN_INFO("Phase 2 done.");
    control.reset();
    // The rest goes in reverse order of making: the trie, the topic list, the publishers, the
    // bookkeeping, then the TCP context before the in-process one; each context's end waits
    // for its sockets, which the stopped threads have closed.
    return true;
}

std::ostream& operator<<(std::ostream& os, const MarketDataChannelItem& item)
{
    os << "Streaming (" << item.m_streaming_count << "): [";
    for (const std::string& topic : item.m_streaming_topics)
        os << topic << " ";
    os << "]\n";
    os << "Pending (" << item.m_pending_count << "): [";
    for (const std::string& topic : item.m_pending_topics)
        os << topic << " ";
    return os << "]\n";
}

std::ostream& operator<<(std::ostream& os, const MarketDataChannelList& list)
{
    for (const uint16_t port : list.ports()) {
        os << "Publisher [" << port << "]\n";
        if (const MarketDataChannelItem* item = list.item(port))
            os << *item;
        os << "\n";
    }
    return os;
}

} // namespace replay
