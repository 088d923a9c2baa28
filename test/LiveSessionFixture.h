// A consumer built on a fake of the live service, in a working directory of its own, for tests
// of the live session through the public interface.
#pragma once

#include "tickwire/FEConsumer.h"
#include "tickwire/FEConsumerOptions.h"
#include "tickwire/LogMessage.h"

#include "ConsumerTestSinks.h"
#include "FakeLiveServer.h"
#include "tickwire_test_net.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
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
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
        char buffer[4096];
        ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
        m_previous_dir = buffer;
        ASSERT_EQ(0, chdir(m_dir.path().c_str()));
        LogLines::clear();
        FEConsumer::set_logging_callback(&LogLines::on_records);

        m_server = std::make_unique<FakeLiveServer>();
        if (!m_server->skip_reason().empty())
            GTEST_SKIP() << m_server->skip_reason();
        m_consumer = std::make_unique<FEConsumer>(0, worker_count());
        m_consumer->event_cb(&EventSink::on_event, &m_events);
        m_consumer->timeout_sec(10);
    }

    void TearDown() override
    {
        m_consumer.reset();
        m_server.reset();
        FEConsumer::set_logging_callback(nullptr);
        EXPECT_EQ(0, chdir(m_previous_dir.c_str()));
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

    virtual int worker_count() const { return 1; }

    std::string endpoints_text(const std::string& control) const
    {
        return "{\"message_type\":\"endpoints_response\",\"protocol_version\":1,\"message_timestamp\":\"0\","
               "\"broadcast_control\":\"" +
               control +
               "\",\"broadcast_host\":\"tcp://127.0.0.1\","
               "\"otp_auth_host\":\"127.0.0.1\",\"otp_auth_service\":\"/otp/ok\","
               "\"brel_auth_host\":\"127.0.0.1\",\"brel_auth_service\":\"/brel/token\"}";
    }

    TempDir m_dir;
    std::string m_previous_dir;
    std::unique_ptr<FakeLiveServer> m_server;
    EventSink m_events;
    std::unique_ptr<FEConsumer> m_consumer;
};

} // namespace live_session
