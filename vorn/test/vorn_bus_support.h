// Helpers of the post-office tests: a bus port of the test's own, an inbox that subscription
// callbacks fill, a trace of what the engine reads and sends, and a socket that sees every
// datagram on the bus.
#pragma once

#include "vorn_Logger.h"
#include "vorn_PostOffice.h"
#include "vorn_networking.h"
#include "vorn_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_test {

constexpr unsigned int kBusGroup = 0xE0004C1Eu; // 224.0.76.30
constexpr unsigned int kLoopback = 0x7F000001u;

// A UDP port that was free a moment ago: tests that run at once each get a bus of their own.
inline unsigned short free_udp_port()
{
    vorn::sys_socket_t s = -1;
    EXPECT_EQ(vorn::sys_udp_open(&s, 0, false), 0);
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(vorn::sys_getsockname(s, &ip, &port), 0);
    vorn::sys_close_socket(s);
    return port;
}

// Puts this process's post office on a bus port of its own. The logger takes commands from the
// bus from the moment a log is opened; a test that opens one keeps off the host's log-control
// bus, a fixed port where any program on the host may post a command that changes its logger.
inline void use_own_bus()
{
    EXPECT_EQ(vorn::PostOffice::set_listen_address(kBusGroup, free_udp_port()), 0);
}

inline std::string own_pid()
{
    return std::to_string(getpid());
}

struct Delivery {
    unsigned int sid;
    std::string from;
    std::string subject;
    std::string body;
};

// Collects deliveries; its on_message is a MessageCB that takes the Inbox as closure.
class Inbox {
public:
    static void on_message(unsigned sid, const std::string& from, const std::string& subject,
                           const std::string& body, void* closure)
    {
        auto* in = static_cast<Inbox*>(closure);
        std::lock_guard<std::mutex> g(in->m_mutex);
        in->m_got.push_back({sid, from, subject, body});
        in->m_cv.notify_all();
    }

    // Waits until a delivery with this subject (and body, when given) is there; removes and
    // returns it. A failed wait returns an entry with sid 0xFFFFFFFF.
    Delivery take(const std::string& subject, const std::string* body = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        Delivery out{0xFFFFFFFFu, "", "", ""};
        m_cv.wait_for(lk, limit, [&] {
            for (auto it = m_got.begin(); it != m_got.end(); ++it) {
                if (it->subject == subject && (body == nullptr || it->body == *body)) {
                    out = *it;
                    m_got.erase(it);
                    return true;
                }
            }
            return false;
        });
        return out;
    }

    std::vector<Delivery> all()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }

    size_t count(const std::string& subject)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        size_t n = 0;
        for (const auto& d : m_got)
            n += d.subject == subject ? 1 : 0;
        return n;
    }

    void clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_got.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Delivery> m_got;
};

// A delivery on a thread of its own may still run after its subscription is gone, so an inbox
// that callbacks reach lives as long as the process.
inline Inbox& new_inbox()
{
    static std::mutex m;
    static auto* all = new std::deque<Inbox>();
    std::lock_guard<std::mutex> g(m);
    return all->emplace_back();
}

// Follows the engine through its own packet dumps (debug categories INPUT and OUTPUT with the
// filter POSTOFFICE): every datagram the reader reads and every datagram the engine sends is one
// dump line. The reader holds the post-office lock from its dump of a datagram until it has
// handled it, so once the dump of the n-th datagram is seen, taking the lock proves that all n
// were handled: answers sent, synchronous deliveries queued. Datagrams on loopback may arrive in
// another order than they were sent, so this counts instead of relying on order. Other log lines
// go to the Recorder.
class BusTrace {
public:
    static void install()
    {
        vorn::Logger::set_log_sink(&sink);
        vorn::Logger::set_debug(vorn::DEB_INPUT | vorn::DEB_OUTPUT, "POSTOFFICE");
    }
    static void remove()
    {
        vorn::Logger::clear_debug();
        vorn::Logger::set_log_sink(vorn::log_write_default);
    }
    static size_t reads() { return s_reads.load(); }
    static size_t sends() { return s_sends.load(); }
    // Waits until the reader has read and handled at least n datagrams since the process began.
    static bool wait_reads(size_t n)
    {
        if (!wait_until([n] { return s_reads.load() >= n; }))
            return false;
        vorn::PostOffice::lock();
        vorn::PostOffice::unlock();
        return true;
    }

private:
    static void sink(const vorn::Logger::Message* recs, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            if (recs[i].m_msg.find("read_socket_loop() E:") != std::string::npos)
                ++s_reads;
            else if (recs[i].m_msg.find("post() sock: ") != std::string::npos)
                ++s_sends;
            else
                Recorder::sink(&recs[i], 1);
        }
    }
    static inline std::atomic<size_t> s_reads{0};
    static inline std::atomic<size_t> s_sends{0};
};

// A socket on the bus that is no post office: it sees every datagram, and can send raw ones.
class BusSniffer {
public:
    explicit BusSniffer(unsigned short port) : m_port(port)
    {
        EXPECT_EQ(vorn::sys_udp_open(&m_sock, port, true), 0);
        EXPECT_EQ(vorn::sys_mcast_join(m_sock, kBusGroup, kLoopback), 0);
        EXPECT_EQ(vorn::sys_so_set_ttl(m_sock, 0), 0);
        EXPECT_EQ(vorn::sys_so_set_mcast_if(m_sock, kLoopback), 0);
    }
    ~BusSniffer() { vorn::sys_close_socket(m_sock); }
    BusSniffer(const BusSniffer&) = delete;
    BusSniffer& operator=(const BusSniffer&) = delete;

    // The next datagram on the bus whose subject is subject; false after the time limit.
    bool next(const std::string& subject, vorn::PostOffice::Message* out,
              int limit_ms = 20000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        char buf[vorn::PostOffice::Message::MAX_SIZE];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left < 0)
                left = 0;
            int ready = 0;
            if (vorn::sys_poll1(m_sock, 1, &ready, static_cast<int>(left)) != 0 ||
                (ready & 1) == 0) {
                if (left == 0)
                    return false;
                continue;
            }
            int n = 0;
            if (vorn::sys_recvfrom(m_sock, buf, sizeof buf, &n, nullptr, nullptr) != 0)
                continue;
            vorn::PostOffice::Message m;
            if (m.decode(buf, n) == 0 && m.subject == subject) {
                *out = m;
                return true;
            }
        }
    }

    // Sends the bytes to the bus port, as any process on the host may.
    void send_raw(const void* bytes, int n)
    {
        int written = 0;
        EXPECT_EQ(vorn::sys_sendto(m_sock, bytes, n, &written, kBusGroup, m_port), 0);
        ++s_raw_sent;
    }
    // Datagrams sent by every sniffer of the process.
    static size_t raw_sent() { return s_raw_sent.load(); }

    void send(const vorn::PostOffice::Message& m)
    {
        char buf[vorn::PostOffice::Message::MAX_SIZE];
        int n = 0;
        ASSERT_EQ(m.encode(buf, sizeof buf, &n), 0);
        send_raw(buf, n);
    }

private:
    static inline std::atomic<size_t> s_raw_sent{0};
    vorn::sys_socket_t m_sock = -1;
    unsigned short m_port;
};

} // namespace vorn_test
