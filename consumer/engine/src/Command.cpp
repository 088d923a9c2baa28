/*
 * Builds and identifies the engine's commands. init fills a command's fields, arms a timer only
 * when asked, draws a fresh random id and refuses a synchronous command from a registered callback
 * thread. Beside it sit the type names that to_string uses and a shared record of callback
 * threads, each paired with a weak pointer that tells whether the entry still counts.
 */
#include "private/Command.h"

#include "TimerManager.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Korvane::Datafeed {

const std::map<Command::Type, std::string> Command::TYPE_NAMES = {
    {STOP, "STOP"},
    {AUTHENTICATE, "AUTHENTICATE"},
    {CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {CONNECT, "CONNECT"},
    {DISCONNECT, "DISCONNECT"},
    {LOGIN, "LOGIN"},
    {SUBSCRIBE, "SUBSCRIBE"},
    {UNSUBSCRIBE, "UNSUBSCRIBE"},
    {REQUEST_FILE, "REQUEST_FILE"},
    {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {RECOVER, "RECOVER"},
    {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
    {REQUEST_SNAPSHOT, "REQUEST_SNAPSHOT"},
    {SERVER_MESSAGE, "SERVER_MESSAGE"},
    {HEARTBEAT, "HEARTBEAT"},
    {SNAPSHOT_COMPLETE_ACK, "SNAPSHOT_COMPLETE_ACK"},
    {OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, "OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE"},
    {SUBSCRIBER_CONNECTION_LOST, "SUBSCRIBER_CONNECTION_LOST"},
};

// The threads registered as callback threads; init consults it for every synchronous command.
CallbackThreads Command::s_callback_threads;

void CallbackThreads::add(std::thread::id id, std::weak_ptr<const void> alive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Entries of ended threads go here, so that the set stays as large as the running threads.
    std::erase_if(m_threads, [](const auto& entry) { return entry.second.expired(); });
    // An id may be entered more than once, since an ended thread's id can be reused; contains
    // counts only entries whose pointer has not expired.
    m_threads.emplace(id, std::move(alive));
}

bool CallbackThreads::contains(std::thread::id id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto [first, last] = m_threads.equal_range(id);
    return std::any_of(first, last, [](const auto& entry) { return !entry.second.expired(); });
}

const std::shared_ptr<Command> Command::NULL_CMD;

namespace {
// Serialises the random draws of generate_uuid across threads.
std::mutex s_lock;
} // namespace

Error Command::init(Type type_, const std::vector<boost::any>& args_, bool async_,
                    std::shared_ptr<qmx::TimerManager>& timer_manager, unsigned timeout_, const EventHandler& handler_)
{
    async = async_;
    type = type_;
    args = args_;
    latch = std::make_shared<SimpleLatch>(1);
    // Only an asynchronous command with a time-out arms a timer; the others (a server's message
    // above all, which a server can send as fast as the network carries it) cost none.
    if (timer_manager && async_ && timeout_ > 0) {
        timers = timer_manager;
        timer = timers->create_timer();
    }
    id = generate_uuid();
    timeout = timeout_;
    handler = handler_;
    // The fields are filled before this check, so a refused command still carries its type, id and
    // latch.
    if (!async && s_callback_threads.contains(std::this_thread::get_id()))
        return Error(Error::INVALID_ARGUMENT, CALLBACK_THREAD_TEXT);
    // An asynchronous CONNECT never waits for a response, even when its type has a delayed one.
    awaiting_response = has_delayed_response() && !(async && type == CONNECT);
    return Error::NoError;
}

boost::uuids::uuid Command::generate_uuid()
{
    boost::uuids::uuid id{};
    std::lock_guard<std::mutex> lock(s_lock);
    size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 16 are filled. An
    // interrupted call is retried, and any other failure throws.
    while (got < sizeof id.data) {
        const ssize_t n = getrandom(id.data + got, sizeof id.data - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version 4 and RFC 4122 variant bits, as a random UUID requires.
    id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | 0x40);
    id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3F) | 0x80);
    return id;
}

bool Command::has_delayed_response(int type)
{
    // Bits 4, 6, 7, 8, 9, 11 and 13 of the mask are set. For example, type 7 gives 0x2bd0 >> 7 =
    // 0x57, which is odd, so true. Type 5 gives 0x15e, which is even, so false. Values outside 0
    // to 13 are false.
    return type >= 0 && type <= 13 && ((0x2bd0 >> type) & 1) != 0;
}

std::string Command::to_string(Type type)
{
    const auto it = TYPE_NAMES.find(type);
    // A type without a name is written as its number.
    return it == TYPE_NAMES.end() ? std::to_string(static_cast<int>(type)) : it->second;
}

} // namespace Korvane::Datafeed
