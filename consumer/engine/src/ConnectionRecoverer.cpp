/*
 * Rebuilds a consumer session after its connection is lost by replaying the last successful
 * authenticate, the last successful login and each recorded subscription. update records the
 * arguments of each successful AUTHENTICATE, LOGIN, SUBSCRIBE and UNSUBSCRIBE. recover_connection
 * starts at most one attempt at a time, and attempt_recovery begins at the first step the session
 * still lacks. Each step queues an asynchronous command whose static handler either runs the next
 * step or passes the failure to handle_fatal_error, which schedules a retry on a thread started on
 * first need, with a doubling delay. finish_recovery reports the outcome as a CONNECTION_RECOVERY
 * command and starts another round if a disruption arrived meanwhile; m_mutex guards stored
 * arguments and attempt state, and m_step_mutex, always taken before it, orders queuing against
 * end_recovery.
 */
#include "private/ConnectionRecoverer.h"

#include "private/EventImpl.h"
#include "private/FEConsumerImpl.h"

#include "vorn_log.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <sstream>

namespace Korvane::Datafeed {

namespace {

// Position in the stored authentication arguments that do_authenticate sets to false before
// replaying them; argument lists of this length or shorter are replayed unchanged.
constexpr size_t FORCE_INPUT_ARGUMENT = 7;

// The topic of a SUBSCRIBE or UNSUBSCRIBE, in normal form, so that an unsubscribe spelled
// otherwise than its subscribe still finds it.
std::string parse_topic(const std::vector<boost::any>& arguments)
{
    try {
        // An empty argument list takes the same path as a wrongly typed first argument: it is
        // logged and the empty string is returned, so update then stores or erases under the empty
        // key.
        if (arguments.empty())
            throw boost::bad_any_cast();
        std::string topic = boost::any_cast<std::string>(arguments.front());
        FEConsumerImpl::format_topic(topic);
        return topic;
    } catch (const boost::bad_any_cast& e) {
        VORN_ERROR("Unable to parse topic: " << e.what());
        return {};
    }
}

} // namespace

ConnectionRecoverer::ConnectionRecoverer() = default;

// Stopping here joins the retry thread before the members it uses are destroyed.
ConnectionRecoverer::~ConnectionRecoverer() { stop(); }

// Clearing the engine under the mutex makes engine() return null, so every later step and retry
// returns without acting; the notify wakes retry_loop so it sees m_stopping.
void ConnectionRecoverer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_engine = nullptr;
        m_retry_at.reset();
    }
    m_wake.notify_all();
    // The join is skipped when stop runs on the retry thread itself, since a thread cannot join
    // itself.
    if (m_retry_thread.joinable() && m_retry_thread.get_id() != std::this_thread::get_id())
        m_retry_thread.join();
}

FEConsumerImpl* ConnectionRecoverer::engine() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_engine;
}

void ConnectionRecoverer::clear_connection_disruption() { m_disrupted.store(false); }

// Taking m_step_mutex first lets a step that already passed its under_way check finish queuing,
// while every later step sees the flag false; the return value tells whether an attempt was
// running.
bool ConnectionRecoverer::end_recovery()
{
    std::lock_guard<std::mutex> steps(m_step_mutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retry_at.reset();
    m_disrupted.store(false);
    return m_in_progress.exchange(false);
}

bool ConnectionRecoverer::under_way() const { return m_in_progress.load(); }

void ConnectionRecoverer::update(const Command& command, const Error& outcome)
{
    // Only successful commands are recorded, so a failed login never replaces the arguments of the
    // last good one.
    if (outcome != Error::NoError)
        return;
    switch (command.type) {
    case Command::AUTHENTICATE: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_authentication_arguments = command.args;
        break;
    }
    case Command::LOGIN: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_login_arguments = command.args;
        break;
    }
    case Command::SUBSCRIBE: {
        const std::string topic = parse_topic(command.args);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Keyed by normal topic, so a repeated subscribe replaces the earlier arguments and each
        // topic is replayed once, with its latest arguments.
        m_subscriptions[topic] = command.args;
        break;
    }
    case Command::UNSUBSCRIBE: {
        const std::string topic = parse_topic(command.args);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions.erase(topic);
        break;
    }
    default:
        break;
    }
}

void ConnectionRecoverer::recover_connection(FEConsumerImpl* engine, boost::uuids::uuid connection_id)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
    }
    // Set before the in-progress check, so a disruption during a running attempt is remembered and
    // finish_recovery starts another round.
    m_disrupted.store(true);
    // The exchange returns the old value, so only the caller that turns the flag from false to
    // true goes on.
    if (m_in_progress.exchange(true)) {
        VORN_INFO("Attempted recovery, but there is already an ongoing attempt for connection id " << connection_id);
        return;
    }
    VORN_INFO("Attempting to recover connection (id " << connection_id << ")");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_engine = engine;
        m_connection_id = connection_id;
        // Per-attempt state starts fresh, with the retry delay back at one second.
        m_failed_resubscriptions.clear();
        m_retry_interval_sec = 1;
        m_expected_resubscriptions = 0;
        m_answered_resubscriptions = 0;
        m_retry_at.reset();
    }
    attempt_recovery();
}

// Not authenticated leads to authenticate, authenticated and connected to login, and authenticated
// but disconnected to connect; later steps also skip ahead when the session already has what they
// would request.
void ConnectionRecoverer::attempt_recovery()
{
    FEConsumerImpl* const owner = engine();
    if (!owner)
        return;
    // The session's own flags: the state queries also follow the reported connection, which a
    // connect request does not change.
    if (!owner->session().is_authenticated())
        do_authenticate();
    else if (owner->session().is_connected())
        do_log_in();
    else
        do_connect();
}

void ConnectionRecoverer::queue(Command::Type type, const std::vector<boost::any>& args,
                                void (*callback)(const Event&, void*))
{
    FEConsumerImpl* const owner = engine();
    if (!owner)
        return;
    EventHandler handler;
    handler.callback = callback;
    // The handlers cast this closure back to ConnectionRecoverer.
    handler.closure = this;
    // Once the application has closed the session, nothing may open it again behind its back.
    std::lock_guard<std::mutex> steps(m_step_mutex);
    // Checked under m_step_mutex, so a recovery ended by end_recovery queues nothing more.
    if (!under_way())
        return;
    // Asynchronous: queued with the engine's time-out, answered through the callback.
    (void)owner->run_command(type, args, true, handler);
}

void ConnectionRecoverer::do_authenticate()
{
    std::vector<boost::any> args;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock so the command is built without holding m_mutex.
        args = m_authentication_arguments;
    }
    // The counter the application gave was used up by that login; the login client's stored
    // counter is the next unused one.
    if (args.size() > FORCE_INPUT_ARGUMENT)
        args[FORCE_INPUT_ARGUMENT] = false;
    queue(Command::AUTHENTICATE, args, &ConnectionRecoverer::authenticate_handler);
}

void ConnectionRecoverer::do_connect()
{
    FEConsumerImpl* const owner = engine();
    if (!owner)
        return;
    // A connection that is already back skips straight to logging in.
    if (owner->session().is_connected()) {
        do_log_in();
        return;
    }
    EventHandler handler;
    handler.callback = &ConnectionRecoverer::connect_handler;
    handler.closure = this;
    std::lock_guard<std::mutex> steps(m_step_mutex);
    if (!under_way())
        return;
    (void)owner->connect(true, handler);
}

void ConnectionRecoverer::do_log_in()
{
    FEConsumerImpl* const owner = engine();
    if (!owner)
        return;
    // A session that is already logged in skips straight to resubscribing.
    if (owner->session().is_logged_in()) {
        do_subscribe();
        return;
    }
    std::vector<boost::any> args;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        args = m_login_arguments;
    }
    queue(Command::LOGIN, args, &ConnectionRecoverer::log_in_handler);
}

void ConnectionRecoverer::do_subscribe()
{
    std::map<std::string, std::vector<boost::any>> subscriptions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        subscriptions = m_subscriptions;
        // The expected count is set under the same lock as the snapshot, so subscribe_handler
        // compares answers against the number actually sent; for example, three topics finish
        // recovery on the third answer.
        m_expected_resubscriptions = subscriptions.size();
    }
    if (subscriptions.empty()) {
        // With nothing to resubscribe, recovery completes at once.
        finish_recovery();
        return;
    }
    VORN_INFO("Attempting to recover " << subscriptions.size() << " subscription(s)");
    for (const auto& [topic, args] : subscriptions) {
        VORN_INFO("Send subscribe request for " << topic);
        queue(Command::SUBSCRIBE, args, &ConnectionRecoverer::subscribe_handler);
    }
}

void ConnectionRecoverer::finish_recovery()
{
    FEConsumerImpl* const owner = engine();
    if (!owner || !under_way())
        return;
    std::vector<Event> failed;
    boost::uuids::uuid connection_id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        failed = m_failed_resubscriptions;
        connection_id = m_connection_id;
    }
    auto command = std::make_shared<Command>();
    (void)command->init(Command::CONNECTION_RECOVERY, {}, true, owner->m_timer_manager, 0, owner->get_event_handler());
    // The completed command carries the time of the last control message as LastHeartbeat; any
    // failed resubscription turns it into a PROTOCOL_ERROR listing each failure's code and
    // description.
    command->results["LastHeartbeat"] = std::to_string(owner->get_last_control_message_time());
    std::string text;
    if (failed.empty()) {
        text = "Connection recovered successfully";
    } else {
        std::ostringstream out;
        out << "Connection recovery was only partially successful. The following subscription operations failed:";
        for (const Event& event : failed)
            out << " (Error " << static_cast<int>(event.error().code()) << ") " << event.error().description();
        text = out.str();
        command->error = Error(Error::PROTOCOL_ERROR, text);
    }
    VORN_INFO(text);
    owner->complete_command(command);

    // Cleared before the disruption check so the exchange in recover_connection can start a new
    // attempt.
    m_in_progress.store(false);
    if (m_disrupted.load()) {
        VORN_INFO("Connection " << connection_id << " disrupted during resubscribe, attempting recovery again");
        recover_connection(owner, connection_id);
    }
}

void ConnectionRecoverer::handle_fatal_error(const Event& event)
{
    int interval = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !under_way())
            return;
        interval = m_retry_interval_sec;
    }
    // Logged with no lock held: the log can reach the application's logging callback.
    VORN_INFO("Connection recovery failed at " << Event::to_string(event.type()) << " with error "
                                               << static_cast<int>(event.error().code()) << ": "
                                               << event.error().description() << ". Will retry after " << interval
                                               << " seconds.");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Ended while the failure was logged: end_recovery changes the flag under this mutex.
        if (m_stopping || !under_way())
            return;
        // The retry falls due one current interval from now: 1 second after the first failure,
        // then 2, 4 and so on.
        m_retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(m_retry_interval_sec);
        // The thread is started on the first failure only; later failures reuse it through
        // m_retry_at and the notify below.
        if (!m_retry_thread.joinable())
            m_retry_thread = std::thread([this] { retry_loop(); });
    }
    m_wake.notify_all();
}

void ConnectionRecoverer::retry_loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Spurious wakes and rescheduled times loop back to recheck, so attempt_recovery runs only
    // once a set retry time has passed.
    while (!m_stopping) {
        if (!m_retry_at) {
            m_wake.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < *m_retry_at) {
            m_wake.wait_until(lock, *m_retry_at);
            continue;
        }
        m_retry_at.reset();
        // Doubles the delay for the next failure, capped at MAX_RETRY_INTERVAL_SEC.
        m_retry_interval_sec = std::min(m_retry_interval_sec * 2, MAX_RETRY_INTERVAL_SEC);
        // Unlocked around the attempt because the steps take m_mutex themselves through engine().
        lock.unlock();
        attempt_recovery();
        lock.lock();
    }
}

// Each handler ignores answers that arrive after the recovery has ended.
void ConnectionRecoverer::authenticate_handler(const Event& event, void* closure)
{
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    if (!self->under_way())
        return;
    if (event.error() != Error::NoError)
        self->handle_fatal_error(event);
    else
        self->do_connect();
}

void ConnectionRecoverer::connect_handler(const Event& event, void* closure)
{
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    if (!self->under_way())
        return;
    // A failed connect is retried from attempt_recovery after the delay, not from this step.
    if (event.error() != Error::NoError)
        self->handle_fatal_error(event);
    else
        self->do_log_in();
}

void ConnectionRecoverer::log_in_handler(const Event& event, void* closure)
{
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    if (!self->under_way())
        return;
    if (event.error() != Error::NoError)
        self->handle_fatal_error(event);
    else
        self->do_subscribe();
}

void ConnectionRecoverer::subscribe_handler(const Event& event, void* closure)
{
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    // The answer of a resubscription whose recovery the application ended is its own no more.
    if (!self->under_way())
        return;
    // Failed or not, every answer counts toward the total expected by do_subscribe.
    const bool failed = event.error() != Error::NoError;
    bool done = false;
    FEConsumerImpl* owner = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ++self->m_answered_resubscriptions;
        if (failed)
            self->m_failed_resubscriptions.push_back(event);
        // Decided under the same lock as the increment, so only the answer that brings the count
        // to the expected number finishes recovery.
        done = self->m_answered_resubscriptions == self->m_expected_resubscriptions;
        owner = self->m_engine;
    }
    if (failed && owner) {
        // The application learns of each topic it lost, as the SUBSCRIBE event of that topic.
        const EventHandler handler = owner->get_event_handler();
        // Forwarded only when the application has set a callback.
        if (handler.callback)
            handler.callback(event, handler.closure);
    }
    if (done)
        self->finish_recovery();
}

} // namespace Korvane::Datafeed
