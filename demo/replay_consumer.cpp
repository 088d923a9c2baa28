// A consumer of a replay server, run by scripts/demo: connects in replay mode, subscribes the
// topics and prefixes named on its command line and prints every decoded message it receives,
// until it has printed the given count or is interrupted. With --per-topic, messages of a topic
// beyond that many are received but not printed, so that a prefix shows each of its topics.
//
//     replay-consumer [--count N] [--per-topic M] [--field-map FILE] tcp://HOST:PORT TOPIC...
//
// It uses only what an application sees: the public headers and libtickwire.
#include "MD_FieldMap.h"
#include "MD_Message.h"
#include "MD_MsgPrinter.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

using Korvane::Datafeed::Error;
using Korvane::Datafeed::FEConsumer;
using Korvane::Datafeed::FEConsumerOptions;

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) { g_interrupted = 1; }

struct Printed {
    unsigned long limit = 0;     // 0: no limit
    unsigned long per_topic = 0; // 0: no limit
    unsigned long count = 0;
    std::map<std::string, unsigned long> by_topic;
};

// Runs on the thread that calls dispatch, so printing needs no lock.
void on_data(const std::string& topic, MD::MD_Message& message, void* closure)
{
    auto* printed = static_cast<Printed*>(closure);
    // One dispatch may hand over more than the count still wanted.
    if (printed->limit != 0 && printed->count >= printed->limit)
        return;
    unsigned long& of_topic = printed->by_topic[topic];
    if (printed->per_topic != 0 && of_topic >= printed->per_topic)
        return;
    ++of_topic;
    ++printed->count;
    std::cout << "#" << printed->count << " " << topic << "\n"
              << MD::MD_MsgPrinter(message, MD::MD_MsgPrinter::PRICE, true) << std::flush;
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--count N] [--per-topic M] [--field-map FILE] tcp://HOST:PORT TOPIC...\n", program);
    return 2;
}

int report(const char* what, const Error& error)
{
    std::fprintf(stderr, "%s failed: %d: %s\n", what, static_cast<int>(error.code()), error.description().c_str());
    return 1;
}

int run(int argc, char** argv)
{
    unsigned long limit = 0;
    unsigned long per_topic = 0;
    std::string field_map;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--count" || arg == "--per-topic" || arg == "--field-map") && i + 1 >= argc)
            return usage(argv[0]);
        if (arg == "--count" || arg == "--per-topic") {
            const char* text = argv[++i];
            char* end = nullptr;
            const unsigned long value = std::strtoul(text, &end, 10);
            if (end == text || *end != '\0' || text[0] == '-')
                return usage(argv[0]);
            (arg == "--count" ? limit : per_topic) = value;
        } else if (arg == "--field-map") {
            field_map = argv[++i];
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2)
        return usage(argv[0]);
    // Without a map of its own the message library searches CONFIG_PATH.
    if (!field_map.empty())
        MD::MD_FieldMap::reload_text(field_map);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    FEConsumerOptions options;
    options.set_mode(FEConsumerOptions::REPLAY, positional[0]);
    FEConsumer consumer(options);
    Printed printed;
    printed.limit = limit;
    printed.per_topic = per_topic;
    int fd = -1;
    Error error = consumer.register_callback("", &on_data, &printed, fd);
    if (error != Error::NoError)
        return report("register_callback", error);
    error = consumer.connect();
    if (error != Error::NoError)
        return report("connect", error);
    std::printf("connected to %s\n", positional[0].c_str());
    for (size_t i = 1; i < positional.size(); ++i) {
        error = consumer.subscribe(positional[i], FEConsumer::NO_SNAPSHOT, FEConsumer::REAL_TIME);
        if (error != Error::NoError)
            return report(("subscribe " + positional[i]).c_str(), error);
        std::printf("subscribed %s\n", positional[i].c_str());
    }
    std::fflush(stdout);
    while (!g_interrupted && (limit == 0 || printed.count < limit)) {
        error = consumer.dispatch(100);
        if (error != Error::NoError)
            return report("dispatch", error);
    }
    std::printf("%lu messages printed%s\n", printed.count, g_interrupted ? ", interrupted" : "");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replay-consumer: %s\n", e.what());
        return 1;
    }
}
