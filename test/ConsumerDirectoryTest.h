// A test of the consumer in a working directory of its own (the consumer reads ./etc and
// ./endpoints_override.cfg), with the library's log lines collected in LogLines.
#pragma once

#include "tickwire/FEConsumer.h"

#include "ConsumerTestSinks.h"
#include "tickwire_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

class ConsumerDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Keeps the logger off the host's log-control bus while a test opens a log.
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
        char buffer[4096];
        ASSERT_NE(nullptr, getcwd(buffer, sizeof buffer));
        m_previous_dir = buffer;
        ASSERT_EQ(0, chdir(m_dir.path().c_str()));
        LogLines::clear();
        Korvane::Datafeed::FEConsumer::set_logging_callback(&LogLines::on_records);
    }

    void TearDown() override
    {
        Korvane::Datafeed::FEConsumer::set_logging_callback(nullptr);
        EXPECT_EQ(0, chdir(m_previous_dir.c_str()));
    }

    tickwire_test::TempDir m_dir;
    std::string m_previous_dir;
};
