#pragma once

// The fake of the live market-data service (fake_live_server.py) as a child process of the
// test: authentication on a free TCP port, the control ROUTER on another, the recovery and
// out-of-band snapshot publishers and the market-data publishers each on one more, and the
// login and session-token stand-in on 127.0.0.1:443. Port 443 is one per machine, so a test
// using this takes the ctest RESOURCE_LOCK port443 (as otp_login_test does) and skips where it
// cannot be bound:
//
//     m_server = std::make_unique<FakeLiveServer>();
//     if (!m_server->skip_reason().empty()) GTEST_SKIP() << m_server->skip_reason();
//
// Nothing here asserts; a fake that misbehaves throws std::runtime_error, which fails the test.

#include "tickwire_python_peer.h"

#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TICKWIRE_FAKE_LIVE_SERVER_SCRIPT
#define TICKWIRE_FAKE_LIVE_SERVER_SCRIPT TICKWIRE_SOURCE_DIR "/test-support/fake_live_server/fake_live_server.py"
#endif

namespace tickwire_test {

class FakeLiveServer {
public:
    // The user the login stand-in knows from the start.
    static inline const std::string k_user = "user1";
    static inline const std::string k_serial = "serial1";
    static inline const std::string k_key_id = "key1";
    // 128 hex digits: 64 bytes of key.
    static inline const std::string k_key =
        "00112233445566778899AABBCCDDEEFF0123456789abcdef0123456789ABCDEF"
        "FEDCBA9876543210fedcba98765432100F1E2D3C4B5A69788796A5B4C3D2E1F0";

    // publishers: how many market-data publisher ports the fake binds (1 to 16).
    explicit FakeLiveServer(int publishers = 2)
        : m_peer(TICKWIRE_FAKE_LIVE_SERVER_SCRIPT, {"--publishers", std::to_string(publishers)})
    {
        const std::string hello = m_peer.read_line();
        if (hello.rfind("SKIP", 0) == 0) {
            m_skip_reason = hello.size() > 5 ? hello.substr(5) : hello;
            return;
        }
        std::istringstream words(hello);
        std::string ready;
        words >> ready >> m_auth_port >> m_control_port >> m_ca_file >> m_recovery_port >> m_snapshot_port;
        for (int port = 0; words >> port;) m_publisher_ports.push_back(port);
        if (ready != "ready" || m_snapshot_port == 0 || m_publisher_ports.size() != static_cast<size_t>(publishers))
            throw std::runtime_error("fake live server did not start: " + hello);
        // The login client of the test process must trust the throw-away authority. Set before
        // the test starts any thread of its own, since setenv races every reader of the
        // environment.
        setenv("SSL_CERT_FILE", m_ca_file.c_str(), 1);
        command(R"(config {"key":")" + k_key + R"(","username":")" + k_user + R"(","serial":")" + k_serial +
                R"(","keyId":")" + k_key_id + R"(","use_key_id":true,"host":"127.0.0.1"})");
    }

    FakeLiveServer(const FakeLiveServer&) = delete;
    FakeLiveServer& operator=(const FakeLiveServer&) = delete;

    // Empty when the fake runs; else why it cannot run here, and nothing else may be called.
    const std::string& skip_reason() const { return m_skip_reason; }

    std::string auth_host() const { return "127.0.0.1:" + std::to_string(m_auth_port); }
    int auth_port() const { return m_auth_port; }
    std::string control_endpoint() const { return "tcp://127.0.0.1:" + std::to_string(m_control_port); }
    const std::string& ca_file() const { return m_ca_file; }
    int recovery_port() const { return m_recovery_port; }
    int snapshot_port() const { return m_snapshot_port; }
    // Port index i of the "topic" command is publisher_ports()[i].
    const std::vector<int>& publisher_ports() const { return m_publisher_ports; }

    // Lower-case hexadecimal text of bytes, as the data commands take them.
    static std::string hex(const std::string& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(bytes.size() * 2);
        for (const unsigned char byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        }
        return text;
    }

    // One live update of an encoded market-data message on every publisher port that has
    // granted a subscription the topic falls under; the fake's socket has it on return.
    void publish(const std::string& topic, const std::string& encoded)
    {
        command("publish " + topic + " " + hex(encoded));
    }

    // The images of a topic, replacing earlier ones (none removes them): a snapshot of any topic
    // this one starts with sends them.
    void snapshot_data(const std::string& topic, const std::vector<std::string>& encoded)
    {
        command("snapshot-data " + topic + hex_words(encoded));
    }

    // Likewise the updates a recovery sends.
    void recovery_data(const std::string& topic, const std::vector<std::string>& encoded)
    {
        command("recovery-data " + topic + hex_words(encoded));
    }

    // A file the consumer can request by name; empty contents make an empty file.
    void file(const std::string& name, const std::string& contents)
    {
        command("file " + name + (contents.empty() ? "" : " " + hex(contents)));
    }

    // One command of the fake's standard-input protocol ("handshake silent", "control
    // login-refused", "force-disconnect <reason>", ...); throws unless it answers "ok".
    void command(const std::string& line)
    {
        const std::string answer = m_peer.ask(line);
        if (answer != "ok") throw std::runtime_error("fake live server refused \"" + line + "\": " + answer);
    }

    // Every event the fake has seen so far, oldest first ("auth login_request",
    // "control <connection id> heartbeat <request id> encrypted", ...).
    std::vector<std::string> log()
    {
        const std::string count = m_peer.ask("log");
        size_t n = 0;
        try {
            n = std::stoul(count);
        } catch (const std::exception&) {
            throw std::runtime_error("fake live server answered log with: " + count);
        }
        std::vector<std::string> lines;
        lines.reserve(n);
        for (size_t i = 0; i < n; ++i) lines.push_back(m_peer.read_line());
        return lines;
    }

    // Polls the log until done holds for it; false when the deadline passes first.
    bool wait_for_log(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (done(log())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            poll(nullptr, 0, 20);
        }
    }

private:
    static std::string hex_words(const std::vector<std::string>& items)
    {
        std::string words;
        for (const std::string& item : items) words += " " + hex(item);
        return words;
    }

    PythonPeer m_peer;
    std::string m_skip_reason;
    int m_auth_port = 0;
    int m_control_port = 0;
    std::string m_ca_file;
    int m_recovery_port = 0;
    int m_snapshot_port = 0;
    std::vector<int> m_publisher_ports;
};

} // namespace tickwire_test
