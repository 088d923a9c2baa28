// A consumer built on a fake of the live service, in a working directory of its own, for tests
// of the live session through the public interface.
#pragma once

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include "MD_FieldMap.h"
#include "MD_Message.h"

#include "ConsumerDirectoryTest.h"
#include "ConsumerTestSinks.h"
#include "FakeLiveServer.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace live_session {

using namespace Korvane::Datafeed;
using tickwire_test::FakeLiveServer;
using tickwire_test::TempDir;

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

inline size_t count_lines(const std::vector<std::string>& log, const std::string& part)
{
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

// Topic and values of every record a data callback received. Market-data topics have four
// parts: a number and three names.
struct Received {
    std::mutex mutex;
    std::vector<std::string> records;

    static void on_data(const std::string& topic, MD::MD_Message& message, void* closure)
    {
        auto* self = static_cast<Received*>(closure);
        // The topic's own fields (filled from the topic by the library), then the message's.
        int number = 0;
        std::string symbol;
        int last = 0;
        std::string name;
        message.getInt(4, number);
        message.getString(1010, symbol);
        message.getInt(31, last);
        message.getString(32, name);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back(topic + " " + std::to_string(number) + " " + symbol + " " + std::to_string(last) + " " +
                                name);
    }

    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

    bool contains(const std::string& record)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(records.begin(), records.end(), record) != records.end();
    }
};

// A market-data message with a LAST (31) and a NAME (32), in the encoding the service sends.
inline std::string encoded(int number, const std::string& symbol)
{
    std::unique_ptr<MD::MD_Message> message = MD::MD_Message::createFromPB(81);
    message->addInt(31, number);
    message->addString(32, symbol);
    return std::string(reinterpret_cast<const char*>(message->getBinary()), message->getSize());
}

// A loopback port on which nothing listens: bound by the system, then released.
inline int closed_port()
{
    uint16_t port = 1;
    const int fd = tickwire_test::bind_loopback(port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Each test runs in a directory of its own, which the consumer reads its files from, with the
// fake service running and a consumer built on it.
class SessionTest : public ConsumerDirectoryTest {
protected:
    void SetUp() override
    {
        ConsumerDirectoryTest::SetUp();
        if (HasFatalFailure())
            return;
        m_server = std::make_unique<FakeLiveServer>();
        if (!m_server->skip_reason().empty())
            GTEST_SKIP() << m_server->skip_reason();
        m_consumer = std::make_unique<FEConsumer>(0, worker_count());
        m_consumer->event_cb(&EventSink::on_event, &m_events);
        m_consumer->timeout_sec(60);
    }

    void TearDown() override
    {
        m_consumer.reset();
        m_server.reset();
        ConsumerDirectoryTest::TearDown();
    }

    Error authenticate(const std::string& host)
    {
        return m_consumer->authenticate(host, FakeLiveServer::k_user, FakeLiveServer::k_serial, FakeLiveServer::k_key_id,
                                        FakeLiveServer::k_key, "0", m_dir.path().string(), true);
    }
    Error authenticate() { return authenticate(m_server->auth_host()); }

    // Authenticated, connected and logged in.
    void open_session(bool request_files = false)
    {
        ASSERT_EQ(Error::NoError, authenticate());
        ASSERT_EQ(Error::NoError, m_consumer->connect());
        ASSERT_EQ(Error::NoError, m_consumer->log_in(request_files));
    }

    // Makes `seconds` the control channel's silence limit, for a case about the server's
    // silence; returns once the limit holds. The channel takes the limit up anew with each
    // message from the server, so a new one holds only from the answer to a heartbeat that the
    // server got after the change. The fake answers a heartbeat before it reads the next: once a
    // second heartbeat after the change is in its log, the answer to the first has been sent.
    // Heartbeats must be flowing, the session logged in.
    bool set_silence_limit(unsigned seconds)
    {
        m_consumer->heartbeat_timeout_sec(seconds);
        const size_t seen = count_lines(m_server->log(), " heartbeat ");
        return m_server->wait_for_log(
            [&](const std::vector<std::string>& log) { return count_lines(log, " heartbeat ") >= seen + 2; },
            std::chrono::seconds(60));
    }

    virtual int worker_count() const { return 1; }

    // The fields that Received reads, and the send time the Workers stamp.
    void load_data_field_map()
    {
        MD::MD_FieldMap::reload_text(m_dir.write("etc/fields.txt", "TOPIC_NUMBER 4 INT\nVENDOR_SYMBOL 1010 STRING\n"
                                                                      "LAST 31 INT\nNAME 32 STRING\n"
                                                                      "MSG_GENESIS 1409 INT64\n"));
    }

    std::string endpoints_text(const std::string& control) const
    {
        return "{\"message_type\":\"endpoints_response\",\"protocol_version\":1,\"message_timestamp\":\"0\","
               "\"broadcast_control\":\"" +
               control +
               "\",\"broadcast_host\":\"tcp://127.0.0.1\","
               "\"otp_auth_host\":\"127.0.0.1\",\"otp_auth_service\":\"/otp/ok\","
               "\"brel_auth_host\":\"127.0.0.1\",\"brel_auth_service\":\"/brel/token\"}";
    }

    std::unique_ptr<FakeLiveServer> m_server;
    EventSink m_events;
    std::unique_ptr<FEConsumer> m_consumer;
};

// A session whose consumer decodes market data: the data field map is loaded up front.
class DataSessionTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        if (IsSkipped())
            return;
        load_data_field_map();
    }
};

} // namespace live_session
