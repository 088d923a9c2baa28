// What the consumer hands its application's callbacks in tests: events and log lines.
#pragma once

#include "tickwire/Event.h"
#include "tickwire/FEConsumer.h"
#include "tickwire/LogMessage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Events that reached one event callback.
struct EventSink {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Korvane::Datafeed::Event> events;

    static void on_event(const Korvane::Datafeed::Event& event, void* closure)
    {
        auto* sink = static_cast<EventSink*>(closure);
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->events.push_back(event);
        sink->cv.notify_all();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

    bool wait_for_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
    }

    Korvane::Datafeed::Event at(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.at(i);
    }

    // How many events of one type came so far. Copies nothing, so that a wait polling it holds
    // the event thread up no longer than a look at each event.
    size_t count_of_type(Korvane::Datafeed::Event::EventType type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.type() == type; }));
    }

    // The events of one type so far, in order.
    std::vector<Korvane::Datafeed::Event> of_type(Korvane::Datafeed::Event::EventType type)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Korvane::Datafeed::Event> out;
        for (const auto& event : events)
            if (event.type() == type)
                out.push_back(event);
        return out;
    }

    // The "Connected" values of the CONNECTION_CHANGED events so far, in order.
    std::vector<std::string> connection_changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& event : events)
            if (event.type() == Korvane::Datafeed::Event::CONNECTION_CHANGED)
                out.push_back(event.get_value("Connected"));
        return out;
    }

    // The SUBSCRIBE and UNSUBSCRIBE events so far that report a server answer no request of the
    // consumer waits for (codes 15 and 16).
    std::vector<Korvane::Datafeed::Event> unsolicited()
    {
        using Korvane::Datafeed::Error;
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Korvane::Datafeed::Event> out;
        for (const auto& event : events)
            if (event.error().code() == Error::UNEXPECTED_SUBSCRIBE_RESPONSE ||
                event.error().code() == Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE)
                out.push_back(event);
        return out;
    }

    // The last CONNECTION_CHANGED so far said "Connected" "0".
    bool last_connection_lost()
    {
        const std::vector<std::string> changes = connection_changes();
        return !changes.empty() && changes.back() == "0";
    }
};

// Log lines that reached the consumer's logging callback (FEConsumer::set_logging_callback).
// The logger has one sink per process, so the store is process-wide too.
struct LogLines {
    static inline std::mutex mutex;
    // Never destroyed: the logger's own thread hands records over until the process ends.
    static inline std::vector<std::pair<int, std::string>>& lines = *new std::vector<std::pair<int, std::string>>();

    // Of each text counted: how many lines were read for it, and how many of those contain it.
    struct Tally {
        size_t read = 0;
        size_t found = 0;
    };
    static inline std::map<std::string, Tally>& tallies = *new std::map<std::string, Tally>();

    static void on_records(const Korvane::Datafeed::LogMessage* records, size_t count)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < count; ++i)
            lines.emplace_back(records[i].get_level(), records[i].get_text());
    }

    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
        tallies.clear();
    }

    // How many lines contain text. A wait polls this while the library logs thousands of lines,
    // and the library's threads log into the same lock: each call reads only the lines that came
    // since the last call for the same text, or a long wait would hold those threads up.
    static size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Tally& tally = tallies[text];
        for (; tally.read < lines.size(); ++tally.read)
            if (lines[tally.read].second.find(text) != std::string::npos)
                ++tally.found;
        return tally.found;
    }

    static bool any_contains(const std::string& text) { return count(text) > 0; }

    // Waits until at least n lines contain text, or the limit passes; whether they came. The
    // consumer logs on threads of its own and the logger may hand a line over after the call
    // that caused it has returned, so a test that expects a line waits for it as for data.
    static bool wait_for(const std::string& text, size_t n = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count(text) < n) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // How many lines contain text once at least n do (or the limit has passed): for a check
    // of an exact count of lines that come from another thread.
    static size_t count_awaited(size_t n, const std::string& text,
                                std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        wait_for(text, n, limit);
        return count(text);
    }
};

// A logging callback that stops the library thread which logs a chosen line, in the middle of
// the step that logged it, until another thread of the library has logged a second line, or a
// number of such lines (or the deadline passes): it orders two steps of the library's threads
// that would otherwise race.
// Without a log file the logger hands each record to the callback on the thread that logs it,
// so a line of the command thread holds the command thread. The lines also reach LogLines.
struct LogGate {
    static inline std::mutex mutex;
    static inline std::condition_variable seen;
    // The line to stop at, once; empty: nothing is stopped.
    static inline std::string hold_at;
    // The line that lets the held thread go on.
    static inline std::string release_on;
    // Whether release_on counts when it comes before the hold too, or only while holding.
    static inline bool earlier_counts = false;
    // How many release lines it takes, how many have counted so far, and how long the thread is
    // held at most.
    static inline size_t release_count = 1;
    static inline size_t release_lines = 0;
    static inline std::chrono::milliseconds hold_limit = std::chrono::seconds(10);
    static inline bool holding = false;
    static inline bool released = false;

    static void arm(const std::string& hold, const std::string& release, bool counts_earlier, size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold_at = hold;
        release_on = release;
        earlier_counts = counts_earlier;
        release_count = count;
        release_lines = 0;
        hold_limit = limit;
        holding = false;
        released = false;
    }

    // Whether the held thread went on because the release lines came.
    static bool was_released()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return released;
    }

    // How many release lines have counted since the gate was armed.
    static size_t release_lines_seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return release_lines;
    }

    static void on_records(const Korvane::Datafeed::LogMessage* records, size_t count)
    {
        LogLines::on_records(records, count);
        for (size_t i = 0; i < count; ++i) {
            const std::string text = records[i].get_text();
            std::unique_lock<std::mutex> lock(mutex);
            if (!release_on.empty() && (holding || earlier_counts) && text.find(release_on) != std::string::npos) {
                if (++release_lines >= release_count) {
                    released = true;
                    seen.notify_all();
                }
            } else if (!hold_at.empty() && text.find(hold_at) != std::string::npos) {
                hold_at.clear();
                holding = true;
                seen.wait_for(lock, hold_limit, [] { return released; });
                holding = false;
            }
        }
    }
};

// Verbose lines on for one scope; the setting is the whole process's.
struct VerboseLogging {
    VerboseLogging() { Korvane::Datafeed::FEConsumer::enable_verbose_logging(); }
    ~VerboseLogging() { Korvane::Datafeed::FEConsumer::disable_verbose_logging(); }
    VerboseLogging(const VerboseLogging&) = delete;
    VerboseLogging& operator=(const VerboseLogging&) = delete;
};
