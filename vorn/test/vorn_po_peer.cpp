// A second process on the post-office bus for the tests: vorn_po_peer <bus port> <parent pid>.
// Named "peer", it answers every "TEST.>" message with "peer got <body>", tells the parent it
// is up with "%TEST.READY", and exits with status 0 on "TEST.QUIT" (1 when none comes).
#include "vorn_PostOffice.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_quit = false;

void on_message(unsigned, const std::string& from, const std::string& subject,
                const std::string& body, void*)
{
    if (subject == "TEST.QUIT") {
        std::lock_guard<std::mutex> g(g_mutex);
        g_quit = true;
        g_cv.notify_all();
        return;
    }
    vorn::PostOffice::reply(from, subject, "peer got " + body);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    vorn::PostOffice::set_listen_address(0xE0004C1Eu, port);
    vorn::PostOffice::set_application_name("Peer");
    unsigned int id = 0;
    if (vorn::PostOffice::subscribe("TEST.>", "test peer", &on_message, nullptr, &id, true,
                                    true) != 0)
        return 3;
    if (vorn::PostOffice::post(std::string(argv[2]) + ":*", "%TEST.READY", "") != 0)
        return 4;
    // A parent that went away must not leave the peer behind.
    std::unique_lock<std::mutex> lk(g_mutex);
    const bool quit = g_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_quit; });
    return quit ? 0 : 1;
}
