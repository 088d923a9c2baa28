// Helpers of the protocol-message tests: a recording log sink and the frames of a built
// message as a peer receives them.
#pragma once

#include <tickwire_test_log.h>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <initializer_list>
#include <string>

namespace messages_test {

using tickwire_test::LogLine;
using tickwire_test::LogRecorder;

inline std::string bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

} // namespace messages_test
