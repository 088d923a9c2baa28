/*
 * Implements the public consumer facade: each call goes to an engine held in m_impl, which is a
 * live FEConsumerImpl or, when the options ask for replay mode, an REConsumerImpl. The constructor
 * first corrects out-of-range options. It then builds the engine with its own ZeroMQ socket, poll
 * and monitor factories, and turns messaging exceptions into std::runtime_error. In replay mode,
 * several session operations and settings are answered here and never reach the engine. Two
 * thread-local lists let a data callback destroy the facade during dispatch or dispatch_fd: the
 * engine is deleted only when the outermost dispatch of it on that thread returns.
 */
#include "tickwire/FEConsumer.h"

#include "private/Collector.h"
#include "private/FEConsumerImpl.h"
#include "private/NotifyQueue.h"
#include "private/REConsumerImpl.h"

#include "ZmqMonitor.h"
#include "ZmqPoll.h"
#include "ZmqSocketAdapter.h"
#include "vorn_log.h"

#include <zmq.hpp>

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Korvane::Datafeed {

namespace {

// Used only in the constructor's creation log line.
constexpr const char* API_VERSION = "1.3.0";

// Each consumer builds its own set of factories, which the constructor hands to the engine it
// creates.
SocketFactorySet make_factories()
{
    SocketFactorySet factories;
    factories.socket_factory = std::make_shared<qmx::ZmqSocketAdapterFactory>(1, 1023);
    factories.poll_factory = std::make_shared<qmx::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<qmx::ZmqMonitorFactory>();
    return factories;
}

// Builds options for the integer constructors: only the worker count and the high-water mark are
// set, and both still go through options_in_range.
FEConsumerOptions options_with(int worker_count, int high_watermark)
{
    FEConsumerOptions options;
    options.set_worker_count(worker_count);
    options.set_high_watermark(high_watermark);
    return options;
}

// Worker counts are clamped to 1..64, so a request for 0 becomes 1 and one for 100 becomes 64,
// each with a WARN.
constexpr int MAX_WORKER_COUNT = 64;
// ZeroMQ keeps the heartbeat time-to-live in deciseconds, in 16 bits.
constexpr int MAX_HEARTBEAT_TTL_MS = 6553599;
// The upper bound for options whose only real limit is being non-negative: clamping to it changes
// only negative values, e.g. a high watermark of -5 becomes 0.
constexpr int MAX_INT = std::numeric_limits<int>::max();

// One option's value, corrected to the nearest value of [low, high] with a WARN.
int corrected(const char* name, int value, int low, int high)
{
    // std::clamp needs low <= high, which every caller here keeps. Example: corrected("Worker
    // count", 200, 1, 64) logs one WARN and returns 64; an in-range value comes back unchanged
    // with no log.
    const int in_range = std::clamp(value, low, high);
    if (in_range != value)
        VORN_WARN(name << " " << value << " is out of range (" << low << " to " << high << "), using " << in_range);
    return in_range;
}

// Values that ZeroMQ refuses (it would throw from the constructor) or that would exhaust the
// process's descriptors are corrected before anything is built.
FEConsumerOptions options_in_range(const FEConsumerOptions& options)
{
    // The copy keeps every option this function does not check, mode included. Only options that
    // were set are checked, so an unset option stays unset rather than gaining a default.
    FEConsumerOptions checked(options);
    int value = 0;
    if (options.get_worker_count(value))
        checked.set_worker_count(corrected("Worker count", value, 1, MAX_WORKER_COUNT));
    if (options.get_high_watermark(value))
        checked.set_high_watermark(corrected("High watermark", value, 0, MAX_INT));
    if (options.get_data_channel_heartbeat_interval(value))
        checked.set_data_channel_heartbeat_interval(corrected("Data channel heartbeat interval", value, 0, MAX_INT));
    if (options.get_data_channel_heartbeat_timeout(value))
        checked.set_data_channel_heartbeat_timeout(corrected("Data channel heartbeat timeout", value, 0, MAX_INT));
    if (options.get_data_channel_heartbeat_ttl(value))
        checked.set_data_channel_heartbeat_ttl(
            corrected("Data channel heartbeat ttl", value, 0, MAX_HEARTBEAT_TTL_MS));
    return checked;
}

// The engines whose dispatch or dispatch_fd runs on this thread, innermost last, and those of
// them that a data callback destroyed meanwhile: such an engine is deleted when the outermost
// of its calls on this thread returns, since that call still runs in it.
thread_local std::vector<FEConsumerImpl*> t_dispatching;
thread_local std::vector<FEConsumerImpl*> t_released;

// Linear search of this thread's stack, whose length is how deeply dispatch calls nest on this
// thread.
bool dispatching(FEConsumerImpl* impl)
{
    return std::find(t_dispatching.begin(), t_dispatching.end(), impl) != t_dispatching.end();
}

// Marks an engine as dispatching on this thread for the scope's lifetime. Example: dispatch, then
// a callback, then a nested dispatch of the same engine, then a callback that destroys the facade.
// The inner scope's exit still finds the engine below it and keeps it; the outer scope's exit
// deletes it.
class DispatchScope {
public:
    explicit DispatchScope(FEConsumerImpl* impl) : m_impl(impl) { t_dispatching.push_back(impl); }
    ~DispatchScope()
    {
        // Popped before the search, so the search sees only the outer calls still running.
        t_dispatching.pop_back();
        if (dispatching(m_impl))
            return;
        const auto released = std::find(t_released.begin(), t_released.end(), m_impl);
        if (released == t_released.end())
            return;
        // Erased before the delete, so t_released never holds a pointer to freed memory.
        t_released.erase(released);
        delete m_impl;
    }
    // A copy would pop the stack twice for one push.
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    FEConsumerImpl* m_impl;
};

// The answer of an operation that a replay server does not serve.
Error replay_refusal(const char* operation, const char* text)
{
    VORN_INFO("Replay Mode does not support " << operation << ", returning default value of " << 0);
    // The answer carries a no-error code plus the text, so a caller that checks only the code sees
    // the operation succeed.
    return Error(Error::NO_ERROR, text);
}

} // namespace

// m_impl starts null so that the catch handlers can delete it whether or not an engine was built.
FEConsumer::FEConsumer(const FEConsumerOptions& given) : m_impl(nullptr)
{
    // Everything below uses the corrected copy, including the options printed in the creation log.
    const FEConsumerOptions options = options_in_range(given);
    FEConsumerOptions::Mode mode = FEConsumerOptions::LIVE;
    // When no mode is set, the LIVE default stays.
    options.get_mode(mode);
    // The messaging layer's own exception type is not part of the interface.
    try {
        const SocketFactorySet factories = make_factories();
        if (mode == FEConsumerOptions::LIVE) {
            m_impl = new FEConsumerImpl(options, factories);
            // Only the live engine gets a heartbeat thread. If starting it throws, the handlers
            // below delete the engine that was already built.
            m_impl->init_heartbeat_thread();
        } else {
            m_impl = new REConsumerImpl(options, factories);
        }
    } catch (const zmq::error_t& e) {
        // Deleting null does nothing, so this also covers a throw from the engine's own
        // constructor.
        delete m_impl;
        throw std::runtime_error(std::string("Unable to build the consumer: ") + e.what());
    } catch (...) {
        delete m_impl;
        throw;
    }
    std::ostringstream text;
    text << options;
    if (mode == FEConsumerOptions::LIVE)
        VORN_INFO("Created new FEConsumer with API version " << API_VERSION << " and the following options: \n"
                                                             << text.str());
    else
        VORN_INFO("Created new REConsumer with API version " << API_VERSION << " and the following options: \n"
                                                             << text.str());
}

// The first int is unnamed and ignored.
FEConsumer::FEConsumer(int, int worker_count, int high_watermark)
    : FEConsumer(options_with(worker_count, high_watermark))
{
}

// Passes 0 as the high-water mark. That value is in range, so options_in_range keeps it.
FEConsumer::FEConsumer(int, int worker_count) : FEConsumer(options_with(worker_count, 0)) {}

FEConsumer::~FEConsumer()
{
    VORN_CATDEBUG(vorn::DEB_TRACE, "~FEConsumer");
    // Called from a data callback inside this engine's dispatch on this thread: deleting now would
    // free the engine while that dispatch still runs in it.
    if (dispatching(m_impl)) {
        // From a data callback: the dispatch that called it goes on in the engine.
        m_impl->collector().stop_delivery();
        // The outermost DispatchScope of this engine on this thread deletes it. The facade itself
        // goes now, which is why dispatch works from a local copy of the pointer.
        t_released.push_back(m_impl);
        return;
    }
    delete m_impl;
}

void FEConsumer::event_cb(EventCallback callback, void* closure) { m_impl->set_event_handler(callback, closure); }
void FEConsumer::event_cb(EventCallback callback) { m_impl->set_event_handler(callback, nullptr); }
unsigned FEConsumer::timeout_sec() const { return m_impl->timeout_sec(); }
void FEConsumer::timeout_sec(unsigned seconds) { m_impl->timeout_sec(seconds); }

// Replay mode is answered without the engine. Otherwise the final false makes the engine wait for
// the command's outcome.
Error FEConsumer::authenticate(const std::string& host, const std::string& user, const std::string& serial,
                               const std::string& key_id, const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("authentication", "Replay Mode does not use authentication");
    return m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, false);
}

void FEConsumer::authenticate_async(const std::string& host, const std::string& user, const std::string& serial,
                                    const std::string& key_id, const std::string& key, const std::string& counter,
                                    const std::string& path, bool force_input)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support authenticate_async");
        return;
    }
    // The final true makes the engine queue the command and return at once; the outcome arrives
    // later as an event for the handler set through event_cb.
    m_impl->authenticate(host, user, serial, key_id, key, counter, path, force_input, true);
}

Error FEConsumer::authenticate(const std::string& host, const std::string& user, const std::string& key_id,
                               const std::string& key, const std::string& counter, const std::string& path,
                               bool force_input)
{
    // The overloads without a serial pass an empty one.
    return authenticate(host, user, std::string(), key_id, key, counter, path, force_input);
}

void FEConsumer::authenticate_async(const std::string& host, const std::string& user, const std::string& key_id,
                                    const std::string& key, const std::string& counter, const std::string& path,
                                    bool force_input)
{
    authenticate_async(host, user, std::string(), key_id, key, counter, path, force_input);
}

// No replay check: connect goes to whichever engine was built. Both forms take the handler that is
// set at the time of the call.
Error FEConsumer::connect() { return m_impl->connect(false, m_impl->get_event_handler()); }
void FEConsumer::connect_async() { m_impl->connect(true, m_impl->get_event_handler()); }

Error FEConsumer::log_in(bool request_files)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("login", "Replay Mode does not use login");
    return m_impl->log_in(request_files, false);
}

void FEConsumer::log_in_async(bool request_files)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support log_in_async");
        return;
    }
    m_impl->log_in(request_files, true);
}

// subscribe and subscribe_async reach the engine in both modes.
Error FEConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode)
{
    return m_impl->subscribe(topic, snapshot_mode, data_mode, false);
}

void FEConsumer::subscribe_async(const std::string& topic, SnapshotMode snapshot_mode, DataMode data_mode)
{
    m_impl->subscribe(topic, snapshot_mode, data_mode, true);
}

Error FEConsumer::unsubscribe(const std::string& topic)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("unsubscribe", "Replay Mode does not currently support unsubscribe");
    return m_impl->unsubscribe(topic, false);
}

// Unlike unsubscribe, the async form has no replay check and reaches the engine in either mode.
void FEConsumer::unsubscribe_async(const std::string& topic) { m_impl->unsubscribe(topic, true); }

Error FEConsumer::disconnect()
{
    if (m_impl->is_replay_mode())
        return replay_refusal("disconnect", "Replay Mode does not use disconnect");
    return m_impl->disconnect(false);
}

void FEConsumer::disconnect_async()
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support disconnect");
        return;
    }
    m_impl->disconnect(true);
}

Error FEConsumer::stop()
{
    if (m_impl->is_replay_mode())
        return replay_refusal("stop", "Replay Mode does not currently support stop");
    return m_impl->stop(false);
}

void FEConsumer::stop_async()
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support stop_async");
        return;
    }
    m_impl->stop(true);
}

// The engine writes contents only when the answer carries a file. On any error, contents keeps its
// previous value.
Error FEConsumer::request_file(const std::string& name, std::string& contents)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("request_file", "Replay Mode does not currently support request_file");
    return m_impl->request_file(name, false, &contents);
}

void FEConsumer::request_file_async(const std::string& name)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support request_file_async");
        return;
    }
    // No output string here: the file comes back through the results of the completion event.
    m_impl->request_file(name, true, nullptr);
}

Error FEConsumer::recover(const std::string& topic, long start, long end, DataMode mode)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("recover", "Replay Mode does not currently support recover");
    return m_impl->recover(topic, start, end, mode, false);
}

void FEConsumer::recover_async(const std::string& topic, long start, long end, DataMode mode)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support recover_async");
        return;
    }
    m_impl->recover(topic, start, end, mode, true);
}

Error FEConsumer::request_snapshot(const std::string& topic, DataMode mode)
{
    if (m_impl->is_replay_mode())
        return replay_refusal("request_snapshot", "Replay Mode does not currently support request_snapshot");
    return m_impl->request_snapshot(topic, mode, false);
}

void FEConsumer::request_snapshot_async(const std::string& topic, DataMode mode)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support request_snapshot_async");
        return;
    }
    m_impl->request_snapshot(topic, mode, true);
}

// In replay mode, these snapshot and heartbeat getters return 0 and their setters change nothing,
// each logging an INFO line.
unsigned FEConsumer::snapshot_timeout_sec() const
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support snapshot mode");
        return 0;
    }
    return m_impl->snapshot_timeout_sec();
}

void FEConsumer::snapshot_timeout_sec(unsigned seconds)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Can't set snapshot timeout. Replay Mode does not support snapshot mode");
        return;
    }
    m_impl->snapshot_timeout_sec(seconds);
}

unsigned FEConsumer::max_snapshot_queue_size() const
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support snapshot mode");
        return 0;
    }
    return m_impl->max_snapshot_queue_size();
}

void FEConsumer::max_snapshot_queue_size(unsigned size)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Can't set snapshot queue size. Replay Mode does not support snapshot mode");
        return;
    }
    m_impl->max_snapshot_queue_size(size);
}

// These queries go to the engine in both modes.
bool FEConsumer::is_subscribed(const std::string& topic) const { return m_impl->is_subscribed(topic); }
bool FEConsumer::connected() const { return m_impl->connected(); }
bool FEConsumer::authenticated() const { return m_impl->authenticated(); }
bool FEConsumer::logged_in() const { return m_impl->logged_in(); }

unsigned FEConsumer::heartbeat_interval_sec() const
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support heartbeats");
        return 0;
    }
    return m_impl->heartbeat_interval_sec();
}

void FEConsumer::heartbeat_interval_sec(unsigned seconds)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Can't set heartbeat interval. Replay Mode does not support heartbeats");
        return;
    }
    m_impl->heartbeat_interval_sec(seconds);
}

unsigned FEConsumer::heartbeat_timeout_sec() const
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Replay Mode does not support heartbeats");
        return 0;
    }
    return m_impl->heartbeat_timeout_sec();
}

void FEConsumer::heartbeat_timeout_sec(unsigned seconds)
{
    if (m_impl->is_replay_mode()) {
        VORN_INFO("Can't set heartbeat timeout. Replay Mode does not support heartbeats");
        return;
    }
    m_impl->heartbeat_timeout_sec(seconds);
}

// The engine checks the prefix first, allowing it to be empty, and upper-cases it. fd is passed by
// reference down to the collector.
Error FEConsumer::register_callback(const std::string& prefix, DataCallback callback, void* closure,
                                    DataSource source, int& fd)
{
    return m_impl->register_callback(prefix, callback, closure, source, fd);
}

Error FEConsumer::register_callback(const std::string& prefix, DataCallback callback, void* closure, int& fd)
{
    // The forms without a source mean LIVE_DATA.
    return register_callback(prefix, callback, closure, LIVE_DATA, fd);
}

Error FEConsumer::unregister_callback(const std::string& prefix, DataSource source)
{
    return m_impl->unregister_callback(prefix, source);
}

Error FEConsumer::unregister_callback(const std::string& prefix) { return unregister_callback(prefix, LIVE_DATA); }
Error FEConsumer::unregister_callback(int fd) { return m_impl->unregister_callback(fd); }

Error FEConsumer::get_notify_socket(const std::string& prefix, DataSource source, int& fd)
{
    return m_impl->get_notify_socket(prefix, source, fd);
}

Error FEConsumer::get_notify_socket(const std::string& prefix, int& fd)
{
    return get_notify_socket(prefix, LIVE_DATA, fd);
}

// A data callback may destroy this facade: only the engine is used while delivery runs.
Error FEConsumer::dispatch(long timeout_ms)
{
    // Copied to a local before the scope starts. If a callback destroys this facade, m_impl can no
    // longer be read, but the engine lives until the scope ends.
    FEConsumerImpl* impl = m_impl;
    const DispatchScope scope(impl);
    return impl->collector().dispatch(timeout_ms);
}

Error FEConsumer::dispatch_fd(int fd)
{
    FEConsumerImpl* impl = m_impl;
    const DispatchScope scope(impl);
    return impl->collector().dispatch_fd(fd);
}

void FEConsumer::set_notify_queue_message_limit(unsigned long limit) { m_impl->set_notify_queue_message_limit(limit); }
// The getters read the process-wide limits directly, and the setters write those same statics
// through the engine. So every consumer in the process sees the last value set by any of them.
unsigned long FEConsumer::get_notify_queue_message_limit() { return NotifyQueueLimits::s_message_limit.load(); }
void FEConsumer::set_notify_queue_time_limit_ms(int milliseconds) { m_impl->set_notify_queue_time_limit_ms(milliseconds); }
int FEConsumer::get_notify_queue_time_limit_ms() { return NotifyQueueLimits::s_time_limit_ms.load(); }

void FEConsumer::enable_latency_tracking(unsigned interval_sec) { m_impl->enable_latency_tracking(interval_sec); }
void FEConsumer::disable_latency_tracking() { m_impl->disable_latency_tracking(); }

// On failure, the error holds the logger's return code and, if one is given, its reason. For
// example, a return code of 2 with no reason gives "Error 2: Unable to open log at " followed by
// the path.
Error FEConsumer::log_open(const std::string& path, bool append)
{
    std::string why;
    const int rc = vorn::Logger::open(path, append, why);
    if (rc != 0)
        return Error(Error::REQUEST_FAILED, "Error " + std::to_string(rc) + ": Unable to open log at " + path +
                                                (why.empty() ? "" : ": " + why));
    return Error::NoError;
}

void FEConsumer::log_close() { vorn::Logger::close(); }

// Turns on two debug categories. DEB_TRACE is the category behind the engine's TW_TRACE lines.
void FEConsumer::enable_verbose_logging()
{
    vorn::Logger::set_debug(vorn::DEB_APP);
    vorn::Logger::set_debug(vorn::DEB_TRACE);
}

// Clears every debug flag at once, not only the two that enable_verbose_logging sets.
void FEConsumer::disable_verbose_logging() { vorn::g_logDebugFlags.store(0); }

// Process-wide: the engine keeps the callback in a static, so the last call applies to every
// consumer, and passing null restores the logger's earlier sink.
void FEConsumer::set_logging_callback(LoggingCallback callback) { FEConsumerImpl::set_logging_callback(callback); }

} // namespace Korvane::Datafeed
