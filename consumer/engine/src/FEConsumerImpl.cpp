#include "private/FEConsumerImpl.h"

#include "private/ChannelMapping.h"
#include "private/Collector.h"
#include "private/ConnectionRecoverer.h"
#include "private/ConsumerChannels.h"
#include "private/ConsumerUtils.h"
#include "private/ControlChannel.h"
#include "private/DataSource.h"
#include "private/DropCounter.h"
#include "private/LatencyTracker.h"
#include "private/LogMessageImpl.h"
#include "private/NotifyQueue.h"
#include "private/ServerMessages.h"
#include "private/Subscriber.h"
#include "private/SubscriptionMap.h"
#include "private/FEConsumerOptionsImpl.h"
#include "private/OutOfBandSnapshotChannel.h"
#include "private/RecoveryChannel.h"
#include "private/Worker.h"
#include "private/ZmqComponent.h"

#include "ISocket.h"
#include "LockingUuidGenerator.h"
#include "TimerManager.h"
#include "vorn_log.h"
#include "vorn_string_utils.h"

#include <boost/program_options.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>

#define TW_TRACE(...) VORN_CATDEBUG(::vorn::DEB_TRACE, __VA_ARGS__)

namespace Korvane::Datafeed {

using ConsumerUtils::log_excerpt;

namespace {

const std::vector<boost::any> NO_ARGS;
constexpr std::chrono::milliseconds QUEUE_WAIT_SLICE{1000};
// A flood of unsolicited answers that never lets the event queue drain is still reported, once
// per this time.
constexpr std::chrono::seconds UNSOLICITED_DROP_REPORT_INTERVAL{10};
constexpr int DEALER = 5;
const char* const CONFIG_FILE = "./etc/tickwire.cfg";
// The file holds a handful of short settings; one far larger is not a configuration.
constexpr size_t MAX_CONFIG_FILE_SIZE = 64 * 1024;

Korvane::Datafeed::DataSource to_source(FEConsumer::DataSource source)
{
    return static_cast<Korvane::Datafeed::DataSource>(static_cast<int>(source));
}

std::mutex s_lock;
// Set on an event thread whose callback destroyed the engine: the loop then ends without
// touching the engine again.
thread_local bool t_engine_released = false;
FEConsumerImpl::LoggingCallback s_logging_callback = nullptr;
vorn::Logger::LoggingFunction s_default_callback = nullptr;

} // namespace

std::ostream& operator<<(std::ostream& os, const EventHandler& handler)
{
    return os << "{ callback [" << reinterpret_cast<const void*>(handler.callback) << "] closure ["
              << handler.closure << "] }";
}

FEConsumerImpl::FEConsumerImpl(const FEConsumerOptions& options, const SocketFactorySet& factories)
    : m_options(options),
      m_uuid_generator(std::make_shared<qmx::LockingUuidGenerator>()),
      m_factories(factories)
{
    m_timer_manager = std::make_shared<qmx::TimerManager>();
    m_timeout_guard = std::make_shared<TimeoutGuard>();
    m_timeout_guard->engine = this;
    m_dropped_records = std::make_shared<DropCounter>();
    // The report names the drops only where a high-water mark can cause them.
    m_latency_tracker = std::make_shared<LatencyTracker>(std::chrono::seconds(1), m_timer_manager,
                                                         get_high_watermark() > 0 ? m_dropped_records : nullptr);
    m_server_message_callback = [this](std::shared_ptr<const ServerMessage> message) {
        on_server_message(std::move(message));
    };
    m_channel_registry = std::make_shared<ChannelMapping>();
    m_session = std::make_unique<ConnectionInfo>(m_channel_registry);
    m_subscriptions = std::make_unique<SubscriptionMap>(m_timer_manager, m_server_message_callback);
    m_recoverer = std::make_unique<ConnectionRecoverer>();

    try {
        ChannelCreationOptions channel_options;
        channel_options.uuid_generator = m_uuid_generator;
        channel_options.server_message_callback_factory = [this](ConsumerChannelTypes::Channel type) {
            // The out-of-band snapshot channel's end markers close a request of this engine's
            // own, not a subscription.
            if (type == ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT_CHANNEL)
                return ServerMessageCallback([this](std::shared_ptr<const ServerMessage> message) {
                    on_out_of_band_snapshot_control_message(message);
                });
            return m_server_message_callback;
        };
        channel_options.factories = m_factories;
        channel_options.connection_callback_factory = [this](boost::uuids::uuid id) {
            return get_connection_change_callback(id);
        };
        channel_options.socket_options = FEConsumerOptionsImpl::get_all_zmq_options(m_options);
        channel_options.timer_manager = m_timer_manager;
        m_channels = std::make_shared<ConsumerChannels>(channel_options, m_channel_registry);

        read_config_file();

        int workers = 0;
        if (m_options.get_worker_count(workers) && workers > 0)
            m_worker_count = static_cast<size_t>(workers);

        if (const auto control = m_channels->get_control())
            Command::s_callback_threads.add(control->thread_id(), control->thread_alive());

        for (size_t i = 0; i < m_worker_count; ++i) {
            const boost::uuids::uuid id = m_uuid_generator->get_uuid();
            m_worker_ids.push_back(id);
            auto worker = std::make_shared<Worker>(
                m_server_message_callback,
                [this](const std::string& topic, unsigned count, const Error& error) {
                    on_snapshot_complete_ack(topic, count, error);
                },
                id, get_high_watermark(), m_factories, m_latency_tracker, m_timer_manager, m_dropped_records,
                m_awaited_markers);
            m_workers.push_back(worker);
            worker->start();
            Command::s_callback_threads.add(worker->thread_id(), worker->thread_alive());
        }

        // The same bound as the Workers': what waits for the application stays on the order of
        // the high-water mark however long it stops dispatching.
        m_collector = std::make_unique<Collector>(get_data_queues(), m_latency_tracker, m_timer_manager,
                                                  static_cast<size_t>(get_high_watermark()), m_dropped_records);
        m_collector->start();

        auto alive = std::make_shared<int>(0);
        const std::weak_ptr<const void> command_thread_alive = alive;
        m_command_thread = std::thread([this, alive = std::move(alive)] { create_and_start_sockets(); });
        Command::s_callback_threads.add(m_command_thread.get_id(), command_thread_alive);
        m_start_latch.wait();
        // Every session operation goes through that socket: without it the consumer is not built.
        if (!m_command_socket)
            throw std::runtime_error("Unable to create the command socket");

        m_event_thread = std::thread([this] { event_loop(); });
    } catch (...) {
        teardown();
        throw;
    }
}

FEConsumerImpl::~FEConsumerImpl() { teardown(); }

void FEConsumerImpl::teardown()
{
    // A recovery asleep between attempts would otherwise wake into an engine going away.
    if (m_recoverer)
        m_recoverer->stop();
    m_running = false;
    {
        std::lock_guard<std::mutex> lock(m_heartbeat_mutex);
    }
    m_heartbeat_condition.notify_all();
    m_command_queue.wake_all();
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
    }
    m_event_condition.notify_all();

    if (m_heartbeat_thread.joinable()) {
        TW_TRACE("Waiting for heartbeat thread to end");
        m_heartbeat_thread.join();
        TW_TRACE("Heartbeat thread ended");
    }
    if (m_command_thread.joinable()) {
        TW_TRACE("Waiting for socket thread to end");
        m_command_thread.join();
    }
    // Nothing queued or waiting for an answer will be handled now; a requester still waiting
    // for such a command, the event callback in a blocking call above all, is answered here,
    // and one that comes later is answered at once.
    {
        std::lock_guard<std::mutex> lock(m_requests_mutex);
        m_requests_closed = true;
    }
    drop_commands();
    if (m_event_thread.joinable()) {
        if (m_event_thread.get_id() == std::this_thread::get_id()) {
            // Destroyed from its own event callback: the thread cannot wait for itself. It
            // leaves its loop as the callback returns.
            t_engine_released = true;
            m_event_thread.detach();
        } else {
            TW_TRACE("Waiting for event thread to end");
            m_event_thread.join();
            TW_TRACE("Event thread ended");
        }
    }

    // A time-out that fires from here on finds no engine; one running now is waited for.
    if (m_timeout_guard) {
        std::lock_guard<std::mutex> lock(m_timeout_guard->mutex);
        m_timeout_guard->engine = nullptr;
    }

    // The channels' and the collector's threads call into the engine: stop them all before
    // anything they use goes.
    std::vector<std::shared_ptr<ZmqComponent>> components(m_workers.begin(), m_workers.end());
    if (m_channels)
        components.insert(components.end(), m_channels->get_channels().begin(), m_channels->get_channels().end());
    // The subscriber channels too: one by one, each would take up to a poll time to stop.
    collect_subscribers(components);
    ZmqComponent::stop_all(components);
    m_collector.reset();
    m_channels.reset();

    // The channels may have queued more until they stopped.
    drop_commands();
    {
        std::lock_guard<std::mutex> lock(m_timed_out_connects_mutex);
        m_timed_out_connects.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        m_last_event_of_topic.clear();
        m_event_queue.clear();
    }
    // Subscriptions own timers of the timer manager.
    release_subscriptions();
    m_latency_tracker.reset();
    m_timer_manager.reset();
}

void FEConsumerImpl::drop_commands()
{
    for (const auto& command : m_command_queue.take_all())
        drop_command(command);
    for (const auto& entry : m_pending_commands.take_all())
        drop_command(entry.second);
}

void FEConsumerImpl::drop_command(const std::shared_ptr<Command>& command)
{
    // One completed already has its timer cancelled or expired, and its requester answered.
    if (!command || !command->try_complete())
        return;
    // Dropped commands take their timers with them while the timer thread still runs; each
    // command also keeps the manager alive for as long as its timer.
    if (command->timer_armed.load())
        command->timer->cancel();
    if (command->async)
        return;
    command->error = Error(Error::INVALID_ARGUMENT, BEING_DESTROYED_TEXT);
    command->latch->count_down();
}

void FEConsumerImpl::release_subscriptions() { m_subscriptions.reset(); }

FEConsumerImpl* FEConsumerImpl::get_impl(const FEConsumer& consumer) { return consumer.m_impl; }

void FEConsumerImpl::read_config_file()
{
    std::string contents;
    // A file that is refused leaves the defaults, with its ERROR line.
    if (ConsumerUtils::read_small_file(CONFIG_FILE, MAX_CONFIG_FILE_SIZE, contents) !=
        ConsumerUtils::FileReadResult::READ)
        return;
    std::istringstream file(contents);
    namespace po = boost::program_options;
    po::options_description description("ConsumerConfig");
    description.add_options()("FEConsumer.inhouse", po::value<bool>(&m_inhouse)->default_value(false),
                              "Sets the inhouse flag");
    po::variables_map values;
    try {
        po::store(po::parse_config_file(file, description, true), values);
        po::notify(values);
    } catch (const std::exception& e) {
        VORN_INFO("Can't parse config file [" << e.what() << "]");
    }
    VORN_INFO("Inhouse flag is set to : " << (m_inhouse ? "true" : "false"));
}

void FEConsumerImpl::set_event_handler(void (*callback)(const Event&, void*), void* closure)
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    m_event_handler.callback = callback;
    m_event_handler.closure = closure;
    TW_TRACE("set_event_handler(" << m_event_handler << ")");
}

EventHandler FEConsumerImpl::get_event_handler() const
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    return m_event_handler;
}

unsigned FEConsumerImpl::timeout_sec() const
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    return m_timeout_sec;
}

void FEConsumerImpl::timeout_sec(unsigned seconds)
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    TW_TRACE("timeout_sec(" << seconds << ")");
    m_timeout_sec = seconds;
}

unsigned FEConsumerImpl::max_snapshot_queue_size() const
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    return m_max_snapshot_queue_size;
}

void FEConsumerImpl::max_snapshot_queue_size(unsigned size)
{
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    TW_TRACE("max_snapshot_queue_size(" << size << ")");
    m_max_snapshot_queue_size = size;
}

int FEConsumerImpl::get_high_watermark() const
{
    int watermark = 0;
    return m_options.get_high_watermark(watermark) ? watermark : 0;
}

bool FEConsumerImpl::is_replay_mode() const
{
    FEConsumerOptions::Mode mode = FEConsumerOptions::LIVE;
    m_options.get_mode(mode);
    return mode == FEConsumerOptions::REPLAY;
}

std::thread::id FEConsumerImpl::control_thread_id() const
{
    const auto control = m_channels ? m_channels->get_control() : nullptr;
    return control ? control->thread_id() : std::thread::id();
}

// ---- the operation family ----

Error FEConsumerImpl::run_command(Command::Type type, const std::vector<boost::any>& args, bool async,
                                  const EventHandler& handler, std::shared_ptr<Command>* made)
{
    auto command = std::make_shared<Command>();
    const unsigned timeout = timeout_sec();
    const Error refused = command->init(type, args, async, m_timer_manager, timeout, handler);
    if (refused != Error::NoError)
        return refused;
    if (made)
        *made = command;
    return queue_and_wait(command);
}

Error FEConsumerImpl::authenticate(const std::string& host, const std::string& user, const std::string& serial,
                                   const std::string& key_id, const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async, const EventHandler& handler)
{
    // The one-time-password key is a secret: only its masked form reaches the log.
    TW_TRACE("authenticate(\"" << host << "\", \"" << user << "\", \"" << serial << "\", \"" << key_id << "\", \""
                               << vorn::mask_secret(key) << "\", \"" << counter << "\", \"" << path << "\", "
                               << force_input << ", " << async << ", " << handler << ")");
    return run_command(Command::AUTHENTICATE,
                       {host, user, serial, key_id, key, counter, path, force_input}, async, handler);
}

Error FEConsumerImpl::authenticate(const std::string& host, const std::string& user, const std::string& serial,
                                   const std::string& key_id, const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async)
{
    return authenticate(host, user, serial, key_id, key, counter, path, force_input, async, get_event_handler());
}

Error FEConsumerImpl::connect(bool async, const EventHandler& handler)
{
    TW_TRACE("connect(" << async << ", " << handler << ")");
    std::shared_ptr<Command> command;
    const Error result = run_command(Command::CONNECT, NO_ARGS, async, handler, &command);
    // The channels may still come up after the requester gave up; the session must not stay
    // half connected.
    if (!async && result.code() == Error::TIMED_OUT)
        undo_timed_out_connect(command);
    return result;
}

void FEConsumerImpl::undo_timed_out_connect(const std::shared_ptr<Command>&)
{
    // The command thread undoes the connect before it takes any command queued after it; a STOP
    // queued now, which changes nothing, completes once that is done. The requester was promised
    // an answer by its time-out, so the wait is short: a handler still at work holds the barrier
    // up, and the connect is undone when the handler ends.
    auto barrier = std::make_shared<Command>();
    if (barrier->init(Command::STOP, NO_ARGS, false, m_timer_manager, 0, EventHandler{}) != Error::NoError)
        return;
    {
        std::lock_guard<std::mutex> lock(m_requests_mutex);
        if (m_requests_closed)
            return;
        m_command_queue.enqueue(barrier);
    }
    SimpleLatch& latch = *barrier->latch;
    std::unique_lock<std::mutex> lock(latch.mutex);
    if (!latch.condition.wait_for(lock, CONNECT_UNDO_MARGIN, [&latch] { return latch.count == 0; }))
        // Not run at all when the command thread comes to it.
        (void)barrier->try_complete();
}

Error FEConsumerImpl::connect(bool async) { return connect(async, get_event_handler()); }

Error FEConsumerImpl::log_in(bool request_files, bool async, const EventHandler& handler)
{
    TW_TRACE("log_in(" << request_files << ", " << async << ", " << handler << ")");
    return run_command(Command::LOGIN, {request_files}, async, handler);
}

Error FEConsumerImpl::log_in(bool request_files, bool async) { return log_in(request_files, async, get_event_handler()); }

Error FEConsumerImpl::subscribe(const std::string& topic, FEConsumer::SnapshotMode snapshot_mode,
                                FEConsumer::DataMode data_mode, bool async, const EventHandler& handler)
{
    TW_TRACE("subscribe(\"" << shown_topic(topic) << "\", " << static_cast<int>(snapshot_mode) << ", "
                            << static_cast<int>(data_mode) << ", " << async << ", " << handler << ")");
    if (const Error bad = check_topic(topic, "Topic", false); bad != Error::NoError)
        return refuse(Command::SUBSCRIBE, bad, async, handler);
    return run_command(Command::SUBSCRIBE, {topic, snapshot_mode, data_mode}, async, handler);
}

Error FEConsumerImpl::subscribe(const std::string& topic, FEConsumer::SnapshotMode snapshot_mode,
                                FEConsumer::DataMode data_mode, bool async)
{
    return subscribe(topic, snapshot_mode, data_mode, async, get_event_handler());
}

Error FEConsumerImpl::unsubscribe(const std::string& topic, bool async, const EventHandler& handler)
{
    TW_TRACE("unsubscribe(\"" << shown_topic(topic) << "\", " << async << ", " << handler << ")");
    if (const Error bad = check_topic(topic, "Topic", false); bad != Error::NoError)
        return refuse(Command::UNSUBSCRIBE, bad, async, handler);
    return run_command(Command::UNSUBSCRIBE, {topic}, async, handler);
}

Error FEConsumerImpl::unsubscribe(const std::string& topic, bool async)
{
    return unsubscribe(topic, async, get_event_handler());
}

Error FEConsumerImpl::disconnect(bool async, const EventHandler& handler)
{
    TW_TRACE("disconnect(" << async << ", " << handler << ")");
    return run_command(Command::DISCONNECT, NO_ARGS, async, handler);
}

Error FEConsumerImpl::disconnect(bool async) { return disconnect(async, get_event_handler()); }

Error FEConsumerImpl::stop(bool async, const EventHandler& handler)
{
    TW_TRACE("stop(" << async << ", " << handler << ")");
    return run_command(Command::STOP, NO_ARGS, async, handler);
}

Error FEConsumerImpl::stop(bool async) { return stop(async, get_event_handler()); }

Error FEConsumerImpl::request_file(const std::string& name, bool async, const EventHandler& handler,
                                   std::string* contents)
{
    TW_TRACE("request_file(\"" << name << "\", " << async << ", " << handler << ")");
    std::shared_ptr<Command> command;
    Error result = run_command(Command::REQUEST_FILE, {name}, async, handler, &command);
    // The results are the command thread's until the command has completed in time.
    if (async || !command || result != Error::NoError)
        return result;
    // Only a configuration answer carries the file; an answer of another kind for the same
    // request completes it without one, which is not an empty file.
    const auto found = command->results.find("Contents");
    if (found == command->results.end())
        return Error(Error::PROTOCOL_ERROR, "Contents not found");
    if (contents)
        *contents = found->second;
    return result;
}

Error FEConsumerImpl::request_file(const std::string& name, bool async, std::string* contents)
{
    return request_file(name, async, get_event_handler(), contents);
}

Error FEConsumerImpl::recover(const std::string& topic, long start, long end, FEConsumer::DataMode mode, bool async,
                              const EventHandler& handler)
{
    TW_TRACE("recover(\"" << shown_topic(topic) << "\", " << start << ", " << end << ", " << static_cast<int>(mode)
                          << ", " << async << ", " << handler << ")");
    if (const Error bad = check_topic(topic, "Topic", false); bad != Error::NoError)
        return refuse(Command::RECOVER, bad, async, handler);
    return run_command(Command::RECOVER, {topic, start, end, mode}, async, handler);
}

Error FEConsumerImpl::recover(const std::string& topic, long start, long end, FEConsumer::DataMode mode, bool async)
{
    return recover(topic, start, end, mode, async, get_event_handler());
}

Error FEConsumerImpl::request_snapshot(const std::string& topic, FEConsumer::DataMode mode, bool async,
                                       const EventHandler& handler)
{
    TW_TRACE("request_snapshot(\"" << shown_topic(topic) << "\", " << static_cast<int>(mode) << ", " << async << ", "
                                   << handler << ")");
    if (const Error bad = check_topic(topic, "Topic", false); bad != Error::NoError)
        return refuse(Command::REQUEST_SNAPSHOT, bad, async, handler);
    return run_command(Command::REQUEST_SNAPSHOT, {topic, mode}, async, handler);
}

Error FEConsumerImpl::request_snapshot(const std::string& topic, FEConsumer::DataMode mode, bool async)
{
    return request_snapshot(topic, mode, async, get_event_handler());
}

Error FEConsumerImpl::refuse(Command::Type type, const Error& error, bool async, const EventHandler& handler)
{
    if (!async)
        return error;
    raise_event(type, error, ResultMap(), handler);
    return Error::NoError;
}

void FEConsumerImpl::raise_event(Command::Type type, const Error& error, const ResultMap& results,
                                 const EventHandler& handler)
{
    auto command = std::make_shared<Command>();
    (void)command->init(type, NO_ARGS, true, m_timer_manager, 0, handler);
    command->error = error;
    command->results = results;
    complete_command(command);
}

// ---- delivery settings ----

Error FEConsumerImpl::register_callback(const std::string& prefix, FEConsumer::DataCallback callback, void* closure,
                                        FEConsumer::DataSource source, int& fd)
{
    TW_TRACE("register_callback(\"" << shown_topic(prefix) << "\", " << reinterpret_cast<const void*>(callback) << ", "
                                    << closure << ", " << static_cast<int>(source) << ", " << fd << ")");
    if (const Error bad = check_topic(prefix, "Topic prefix", true); bad != Error::NoError)
        return bad;
    return m_collector->register_callback(format_prefix(prefix), callback, closure, to_source(source), fd);
}

Error FEConsumerImpl::unregister_callback(const std::string& prefix, FEConsumer::DataSource source)
{
    TW_TRACE("unregister_callback(\"" << shown_topic(prefix) << "\", " << static_cast<int>(source) << ")");
    return m_collector->unregister_callback(format_prefix(prefix), to_source(source));
}

Error FEConsumerImpl::unregister_callback(int fd)
{
    TW_TRACE("unregister_callback(" << fd << ")");
    return m_collector->unregister_callback(fd);
}

Error FEConsumerImpl::get_notify_socket(const std::string& prefix, FEConsumer::DataSource source, int& fd)
{
    return m_collector->get_notify_socket(format_prefix(prefix), to_source(source), fd);
}

void FEConsumerImpl::set_notify_queue_message_limit(unsigned long limit)
{
    TW_TRACE("set_notify_queue_message_limit(" << limit << ")");
    NotifyQueueLimits::s_message_limit = limit;
}

void FEConsumerImpl::set_notify_queue_time_limit_ms(int milliseconds)
{
    TW_TRACE("set_notify_queue_time_limit_ms(" << milliseconds << ")");
    NotifyQueueLimits::s_time_limit_ms = milliseconds;
}

void FEConsumerImpl::enable_latency_tracking(unsigned interval_sec)
{
    TW_TRACE("enable_latency_tracking(" << interval_sec << ")");
    m_latency_tracker->enable(std::chrono::seconds(interval_sec));
}

void FEConsumerImpl::disable_latency_tracking()
{
    TW_TRACE("disable_latency_tracking()");
    m_latency_tracker->disable();
}

// ---- topics ----

std::string FEConsumerImpl::format_prefix(const std::string& prefix)
{
    std::string normal = prefix;
    to_upper_case(normal);
    return normal;
}

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when none begins there: overlong forms,
// surrogates, code points above U+10FFFF and sequences cut short are not UTF-8.
size_t utf8_sequence_length(const std::string& text, size_t i, char32_t& code_point)
{
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code_point = lead & 0x1f;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code_point = lead & 0x0f;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code_point = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (byte(i + k) & 0x3f);
    }
    if (code_point < lowest || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff))
        return 0;
    return length;
}

// C0 controls, DEL and C1 controls: no symbol holds one, and a log line or a JSON request would
// carry it as it is.
bool is_control_character(char32_t code_point)
{
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

} // namespace

std::string FEConsumerImpl::shown_topic(const std::string& topic)
{
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(topic.size());
    const auto escape = [&shown](char byte) {
        const auto value = static_cast<unsigned char>(byte);
        shown += "\\x";
        shown += HEX[value >> 4];
        shown += HEX[value & 0x0f];
    };
    for (size_t i = 0; i < topic.size();) {
        char32_t code_point = 0;
        const size_t length = utf8_sequence_length(topic, i, code_point);
        if (length == 0) {
            escape(topic[i++]);
            continue;
        }
        if (is_control_character(code_point)) {
            for (size_t k = 0; k < length; ++k)
                escape(topic[i + k]);
        } else if (topic[i] == '\\') {
            shown += "\\\\";
        } else {
            shown.append(topic, i, length);
        }
        i += length;
    }
    return shown;
}

Error FEConsumerImpl::check_topic(const std::string& topic, const char* what, bool empty_allowed)
{
    // An empty topic would be sent as "|", which names no topic of the server.
    if (topic.empty() && !empty_allowed)
        return Error(Error::INVALID_ARGUMENT, std::string(what) + " must not be empty");
    if (topic.size() > MAX_TOPIC_LENGTH)
        return Error(Error::INVALID_ARGUMENT, std::string(what) + " is " + std::to_string(topic.size()) +
                                                  " bytes long, longer than the " + std::to_string(MAX_TOPIC_LENGTH) +
                                                  " allowed");
    // Recorded symbols may be UTF-8, and the requests carry it unchanged; control characters and
    // bytes that are not UTF-8 are no symbol, and they would reach requests and log lines as
    // they are.
    for (size_t i = 0; i < topic.size();) {
        char32_t code_point = 0;
        const size_t length = utf8_sequence_length(topic, i, code_point);
        char text[16];
        if (length == 0) {
            std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned char>(topic[i]));
            return Error(Error::INVALID_ARGUMENT, std::string(what) +
                                                      " holds a byte sequence that is not valid UTF-8 at position " +
                                                      std::to_string(i) + ", beginning " + text);
        }
        if (is_control_character(code_point)) {
            std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code_point));
            return Error(Error::INVALID_ARGUMENT, std::string(what) + " holds the control character " + text +
                                                      " at position " + std::to_string(i));
        }
        i += length;
    }
    // No recorded topic has an empty part; a server asked for one answers for the topic without
    // it, which the request cannot be matched with. A prefix may end inside a part, never hold
    // an empty one.
    for (size_t bar = topic.find('|'); bar != std::string::npos; bar = topic.find('|', bar + 1))
        if (bar == 0 || topic[bar - 1] == '|')
            return Error(Error::INVALID_ARGUMENT, std::string(what) + " has an empty part at position " +
                                                      std::to_string(bar) + ": parts are separated by one \"|\"");
    return Error::NoError;
}

// ---- completion ----

void FEConsumerImpl::arm_timeout(const std::shared_ptr<Command>& command)
{
    if (!command->async || command->timeout == 0 || !command->timer || command->timer_armed.exchange(true))
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
    const auto delay = std::chrono::seconds(std::min<long long>(command->timeout, room.count()));
    command->timer->expires_at(now + delay);
    // The timer's wait holds the command weakly: the command owns the timer, and a strong hold
    // would keep both alive until the timer thread ends.
    std::weak_ptr<Command> weak = command;
    std::shared_ptr<TimeoutGuard> guard = m_timeout_guard;
    command->timer->async_wait([weak, guard](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        const std::shared_ptr<Command> expired = weak.lock();
        if (!expired)
            return;
        std::lock_guard<std::mutex> lock(guard->mutex);
        if (!guard->engine)
            return;
        if (ec) {
            VORN_ERROR("Timer error for " << Command::to_string(expired->type) << " ("
                                          << boost::uuids::to_string(expired->id) << "): " << ec.message());
            return;
        }
        guard->engine->async_timeout(expired);
    });
}

Error FEConsumerImpl::queue_and_wait(const std::shared_ptr<Command>& command)
{
    {
        // Teardown drops the queue once, under this lock: a command queued after that would
        // wait for nobody.
        std::lock_guard<std::mutex> lock(m_requests_mutex);
        if (m_requests_closed)
            return Error(Error::INVALID_ARGUMENT, BEING_DESTROYED_TEXT);
        // Armed before the command is queued: once queued, whoever completes it cancels the
        // timer, and a timer must not be armed and cancelled on two threads at once.
        arm_timeout(command);
        m_command_queue.enqueue(command);
    }
    return wait_until_completed(command);
}

Error FEConsumerImpl::wait_until_completed(const std::shared_ptr<Command>& command)
{
    if (command->async) {
        arm_timeout(command);
        return Error::NoError;
    }

    SimpleLatch& latch = *command->latch;
    if (command->timeout == 0) {
        latch.wait();
        return command->error;
    }
    {
        std::unique_lock<std::mutex> lock(latch.mutex);
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(command->timeout);
        if (latch.condition.wait_until(lock, deadline, [&latch] { return latch.count == 0; }))
            return command->error;
    }
    // The deadline passed; claiming the completion tells whoever else finishes the command
    // that nobody waits for it any more, and tells the command thread not to run it at all.
    if (!command->try_complete()) {
        // Completed at the same moment: its outcome is the answer.
        latch.wait();
        return command->error;
    }
    if (command->has_delayed_response()) {
        m_pending_commands.remove(command->id);
        forget_expected_answer(*command);
    }
    wake_for_abandoned(*command);
    Error timed_out(Error::TIMED_OUT, "Timed out in " + Command::to_string(command->type));
    VORN_ERROR(timed_out.description());
    return timed_out;
}

void FEConsumerImpl::wake_for_abandoned(const Command& command)
{
    // The grants of a subscribe that nobody waits for are withdrawn on the command thread; an
    // empty entry wakes it now rather than at the end of its wait, and it skips the entry.
    if (command.type != Command::SUBSCRIBE)
        return;
    note_subscribe_ended(command);
    m_command_queue.enqueue(nullptr);
}

void FEConsumerImpl::note_subscribe_ended(const Command& command)
{
    if (command.type != Command::SUBSCRIBE)
        return;
    std::lock_guard<std::mutex> lock(m_ended_subscribes_mutex);
    m_ended_subscribes.push_back(command.id);
}

void FEConsumerImpl::async_timeout(const std::shared_ptr<Command>& command)
{
    if (!command->try_complete())
        return;
    const Error timed_out(Error::TIMED_OUT, "Timed out in " + Command::to_string(command->type));
    VORN_ERROR(timed_out.description());
    if (command->type == Command::CONNECT) {
        // The connect may have left the session waiting for a connection that never came. The
        // command thread undoes that before the event goes out, so that the application, told
        // the connect failed, finds the session disconnected and free to connect again.
        {
            std::lock_guard<std::mutex> lock(m_timed_out_connects_mutex);
            m_timed_out_connects.push_back(command);
        }
        m_command_queue.enqueue(nullptr);
        return;
    }
    finish(command, &timed_out);
    wake_for_abandoned(*command);
}

void FEConsumerImpl::finish_timed_out_connects()
{
    std::vector<std::shared_ptr<Command>> timed_out;
    {
        std::lock_guard<std::mutex> lock(m_timed_out_connects_mutex);
        timed_out.swap(m_timed_out_connects);
    }
    drop_abandoned_connect_waiters();
    for (const auto& command : timed_out) {
        const Error error(Error::TIMED_OUT, "Timed out in " + Command::to_string(command->type));
        finish(command, &error);
    }
}

void FEConsumerImpl::complete_command(const std::shared_ptr<Command>& command)
{
    if (!command->try_complete())
        return;
    finish(command, nullptr);
}

void FEConsumerImpl::finish(const std::shared_ptr<Command>& command, const Error* override_error)
{
    // What a recovery replays is learnt before the requester can act on the answer.
    m_recoverer->update(*command, override_error ? *override_error : command->error);
    // A completed command is answered; a later duplicate answer must not find it.
    if (command->has_delayed_response()) {
        m_pending_commands.remove(command->id);
        forget_expected_answer(*command);
    }

    if (!command->async) {
        command->latch->count_down();
        return;
    }
    if (override_error == nullptr && command->timer_armed.load())
        command->timer->cancel();
    if (command->type >= Command::SERVER_MESSAGE || command->type < 0)
        return;

    auto event = std::make_shared<Event>();
    // A time-out may fire while the handler still writes the results: it reports without them.
    static const ResultMap no_results;
    const bool own_outcome = override_error == nullptr || !command->handling.load();
    EventImpl::init_impl(*event, static_cast<Event::EventType>(command->type), command->id,
                         override_error ? *override_error : command->error,
                         own_outcome ? command->results : no_results, command->handler);
    // These two codes mark an answer that no command of the application waits for; the server
    // decides how many of them come, so only they can be dropped. One about a subscription the
    // application holds tells it what became of that subscription: it is never dropped, and only
    // once the bound is reached is it taken into the event that waits about the same subscription
    // with nothing about its topic after it. Below the bound each answer is an event of its own.
    const Error::ErrorCode code = event->error().code();
    const bool nobody_asked =
        code == Error::UNEXPECTED_SUBSCRIBE_RESPONSE || code == Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE;
    const std::string& held = command->held_one_time_topic;
    const bool about_held = nobody_asked && !held.empty();
    const bool unsolicited = nobody_asked && !about_held;
    std::string topic = event->has_value("Topic") ? event->get_value("Topic") : std::string();
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        const auto note_drop = [this](uint64_t& count) {
            if (m_unsolicited_dropped == 0 && m_held_unsolicited_merged == 0)
                m_drop_report_due = std::chrono::steady_clock::now() + UNSOLICITED_DROP_REPORT_INTERVAL;
            ++count;
        };
        if (unsolicited && m_unsolicited_waiting >= MAX_UNSOLICITED_EVENTS_WAITING) {
            note_drop(m_unsolicited_dropped);
            return;
        }
        if (about_held && m_unsolicited_waiting + m_held_unsolicited_waiting >= MAX_UNSOLICITED_EVENTS_WAITING) {
            const auto last = m_last_event_of_topic.find(topic);
            if (last != m_last_event_of_topic.end() && last->second->held_one_time_topic == held) {
                // The newer answer says what the subscription is now: it repeats the waiting
                // one, or ends (restores) what that one says was restored (ended).
                last->second->event = std::move(event);
                note_drop(m_held_unsolicited_merged);
                return;
            }
        }
        m_event_queue.push_back({std::move(event), unsolicited, topic, about_held ? held : std::string()});
        if (!topic.empty())
            m_last_event_of_topic[topic] = &m_event_queue.back();
        if (unsolicited)
            ++m_unsolicited_waiting;
        if (about_held)
            ++m_held_unsolicited_waiting;
    }
    m_event_condition.notify_one();
}

bool FEConsumerImpl::add_pending_command(const std::shared_ptr<Command>& command)
{
    return m_pending_commands.add(command->id, command);
}

std::shared_ptr<Command> FEConsumerImpl::get_pending_command(boost::uuids::uuid id) const
{
    return m_pending_commands.get(id);
}

bool FEConsumerImpl::cancel_pending_command(const std::shared_ptr<Command>& command)
{
    forget_expected_answer(*command);
    return m_pending_commands.remove(command->id);
}

void FEConsumerImpl::forget_expected_answer(const Command& command)
{
    if (command.type == Command::SUBSCRIBE || command.type == Command::UNSUBSCRIBE)
        m_control_backlog.forget(command.id);
}

bool FEConsumerImpl::fail_pending_command(boost::uuids::uuid request_id, const Error& error)
{
    Command answer;
    answer.error = error;
    return signal_pending_command(request_id, answer);
}

bool FEConsumerImpl::signal_pending_command(boost::uuids::uuid id, const Command& answer)
{
    const std::shared_ptr<Command> pending = m_pending_commands.get(id);
    if (!pending)
        return false;
    if (!pending->try_complete())
        return false;
    pending->error = answer.error;
    for (const auto& result : answer.results)
        pending->results[result.first] = result.second;
    finish(pending, nullptr);
    note_subscribe_ended(*pending);
    return true;
}

// ---- threads ----

void FEConsumerImpl::create_and_start_sockets()
{
    unsigned applied_timeout = 0;
    try {
        m_command_socket = m_factories.socket_factory->create_shared(DEALER);
        applied_timeout = timeout_sec();
        ZmqComponent::set_request_timeout(m_command_socket, applied_timeout);
    } catch (const std::exception& e) {
        VORN_ERROR("Unable to create the command socket: " << e.what());
    }
    m_start_latch.count_down();

    while (m_running.load()) {
        std::optional<std::shared_ptr<Command>> next = m_command_queue.dequeue(QUEUE_WAIT_SLICE);
        // The login client's renewal timer belongs to this thread, the only one that uses the
        // client.
        m_session->get_otp_authenticator().timer_manager().dispatch();
        finish_timed_out_connects();
        drop_abandoned_subscribes();
        report_control_flood(next ? *next : nullptr);
        if (!next || !*next)
            continue;
        if (m_command_socket) {
            const unsigned wanted = timeout_sec();
            if (wanted != applied_timeout) {
                try {
                    ZmqComponent::set_request_timeout(m_command_socket, wanted);
                    applied_timeout = wanted;
                } catch (const std::exception& e) {
                    VORN_ERROR("Unable to set the request time-out: " << e.what());
                }
            }
        }
        process_command(*next);
        m_session->validate();
    }
    if (m_command_socket) {
        try {
            m_command_socket->close();
        } catch (const std::exception& e) {
            VORN_ERROR("Error closing the command socket: " << e.what());
        }
    }
}

void FEConsumerImpl::process_command(const std::shared_ptr<Command>& command)
{
    const std::string name = Command::to_string(command->type);
    TW_TRACE("Processing command of type " << name << ", queue size: " << m_command_queue.size());

    command->handling.store(true);
    // Timed out while it waited in the queue: its requester was told, so the request must not
    // be made after all.
    if (command->is_completed()) {
        command->handling.store(false);
        TW_TRACE("Skipping " << name << ", timed out before its turn");
        return;
    }
    // A step of a connection recovery that the application has ended since it was queued: run,
    // it would open the session again behind the application's back.
    if (m_recoverer->ended_step(*command)) {
        command->handling.store(false);
        TW_TRACE("Skipping " << name << " of a connection recovery that has ended");
        command->error = Error(Error::INVALID_ARGUMENT, "The connection recovery has ended");
        complete_command(command);
        return;
    }
    if (command->has_delayed_response() && !add_pending_command(command)) {
        command->error = Error(Error::INVALID_ARGUMENT, "Unable to add " + name + " to pending commands");
        command->handling.store(false);
        complete_command(command);
        return;
    }
    // The server's answer names the topic, in normal form, rather than the request.
    if (command->type == Command::SUBSCRIBE || command->type == Command::UNSUBSCRIBE) {
        try {
            std::string topic = argument<std::string>(*command, 0);
            format_topic(topic);
            m_control_backlog.expect(command->id, topic);
            // Timed out meanwhile: the time-out may have forgotten it before it was expected.
            if (command->is_completed())
                m_control_backlog.forget(command->id);
        } catch (const std::exception&) {
            // Its handler refuses it.
        }
    }
    bool handled = false;
    try {
        handled = dispatch(command);
    } catch (const std::exception& e) {
        // Handlers report through the command; one that throws still answers its caller.
        command->error = Error(Error::PROTOCOL_ERROR, std::string("Error handling ") + name + ": " + e.what());
        handled = true;
    }
    if (!handled) {
        command->handling.store(false);
        VORN_ERROR("No handler for command " << name);
        return;
    }
    if (command->error != Error::NoError) {
        const Error::ErrorCode code = command->error.code();
        // A server can send answers that no request waits for as fast as the network carries them.
        if (code == Error::UNEXPECTED_SUBSCRIBE_RESPONSE || code == Error::UNEXPECTED_UNSUBSCRIBE_RESPONSE)
            log_unsolicited_answer(std::to_string(static_cast<int>(code)) + " handling " + name + ": " +
                                   log_excerpt(command->error.description()));
        else
            VORN_ERROR(code << " handling " << name << ": " << log_excerpt(command->error.description()));
        if (command->has_delayed_response())
            command->awaiting_response = false;
    }
    const bool complete_now = !command->awaiting_response;
    command->handling.store(false);
    if (complete_now)
        complete_command(command);
}

bool FEConsumerImpl::dispatch(const std::shared_ptr<Command>& command)
{
    switch (command->type) {
    case Command::STOP: handle_stop(command); return true;
    case Command::AUTHENTICATE: handle_authenticate(command); return true;
    case Command::CONNECTION_CHANGED: handle_connection_changed(command); return true;
    case Command::CONNECT: handle_connect(command); return true;
    case Command::DISCONNECT: handle_disconnect(command); return true;
    case Command::LOGIN: handle_log_in(command); return true;
    case Command::SUBSCRIBE: handle_subscribe(command); return true;
    case Command::UNSUBSCRIBE: handle_unsubscribe(command); return true;
    case Command::REQUEST_FILE: handle_request_file(command); return true;
    case Command::RECOVER: handle_recover(command); return true;
    case Command::REQUEST_SNAPSHOT: handle_request_snapshot(command); return true;
    case Command::SERVER_MESSAGE: handle_control_message(command); return true;
    case Command::HEARTBEAT: handle_heartbeat(command); return true;
    case Command::SNAPSHOT_COMPLETE_ACK: handle_snapshot_complete_ack(command); return true;
    case Command::OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE: handle_out_of_band_snapshot_control_message(command); return true;
    case Command::SUBSCRIBER_CONNECTION_LOST: handle_subscriber_connection_lost(command); return true;
    default: return false;
    }
}

int FEConsumerImpl::event_loop()
{
    while (m_running.load()) {
        std::shared_ptr<Event> event;
        size_t remaining = 0;
        uint64_t dropped = 0;
        uint64_t merged = 0;
        {
            std::unique_lock<std::mutex> lock(m_event_mutex);
            if (m_event_queue.empty()) {
                m_event_condition.wait_for(lock, QUEUE_WAIT_SLICE,
                                           [this] { return !m_event_queue.empty() || !m_running.load(); });
                if (m_event_queue.empty() || !m_running.load())
                    continue;
            }
            QueuedEvent& front = m_event_queue.front();
            if (!front.topic.empty()) {
                const auto last = m_last_event_of_topic.find(front.topic);
                if (last != m_last_event_of_topic.end() && last->second == &front)
                    m_last_event_of_topic.erase(last);
            }
            QueuedEvent next = std::move(front);
            m_event_queue.pop_front();
            event = std::move(next.event);
            if (next.unsolicited)
                --m_unsolicited_waiting;
            if (!next.held_one_time_topic.empty())
                --m_held_unsolicited_waiting;
            remaining = m_event_queue.size();
            // A burst of drops ends when the unsolicited events that were waiting have all been
            // taken: nothing more can be dropped before the queue fills up again.
            const bool report_due = std::chrono::steady_clock::now() >= m_drop_report_due;
            if (m_unsolicited_dropped > 0 && (m_unsolicited_waiting == 0 || report_due)) {
                dropped = m_unsolicited_dropped;
                m_unsolicited_dropped = 0;
            }
            if (m_held_unsolicited_merged > 0 && (m_held_unsolicited_waiting == 0 || report_due)) {
                merged = m_held_unsolicited_merged;
                m_held_unsolicited_merged = 0;
            }
        }
        // Logged without the lock: the log may reach the application's logging callback.
        if (dropped > 0)
            VORN_WARN("Dropped " << dropped << " unsolicited server answers: " << MAX_UNSOLICITED_EVENTS_WAITING
                                 << " were already waiting for the event callback");
        if (merged > 0)
            VORN_WARN("Dropped " << merged << " unsolicited server answers about held subscriptions, each taken into "
                                 << "the event about the same subscription that was waiting for the event callback");
        TW_TRACE("Sending event of type " << Event::to_string(event->type()) << ", queue size: " << remaining);
        EventImpl::execute_handler(*event);
        if (t_engine_released)
            return 0;
    }
    return 0;
}

// ---- callbacks from the channels ----

void FEConsumerImpl::on_server_message(std::shared_ptr<const ServerMessage> message)
{
    if (!message)
        return;
    TW_TRACE("on_server_message(" << *message << ")");
    const bool control = message->get_source() == ServerMessages::CONTROL;
    // Held subscriptions are the live registry's: the server's answers change nothing of a replay
    // subscription. The registry goes only once the channels that deliver here have stopped.
    if (!m_control_backlog.admit(
            *message, [this](const boost::uuids::uuid& id) { return m_pending_commands.contains(id); },
            [this](const std::string& topic) { return m_subscriptions && m_subscriptions->has_subscription(topic); }))
        return;
    // An answer nobody asked for becomes an event of the application's current handler.
    auto command = std::make_shared<Command>();
    command->init(Command::SERVER_MESSAGE, {message}, true, m_timer_manager, 0, get_event_handler());
    command->in_control_backlog = control;
    m_command_queue.enqueue(command);
}

namespace {

constexpr const char* MORE_UNSOLICITED_ANSWERS =
    " more subscribe or unsubscribe responses with no pending request for their topics";

constexpr const char* MORE_ANSWERS_ONLY_LOGGED = " more answers that are only logged in this mode";

} // namespace

void FEConsumerImpl::report_control_flood(const std::shared_ptr<Command>& taken)
{
    if (taken)
        for (const std::string& line : ControlBacklog::report_lines(m_control_backlog.taken(*taken)))
            VORN_WARN(line);
    if (const uint64_t more = m_unsolicited_answer_lines.flush())
        VORN_ERROR("Received " << more << MORE_UNSOLICITED_ANSWERS);
    if (const uint64_t more = m_unknown_request_lines.flush())
        VORN_ERROR("Received " << more << " more answers for ids with no request");
    if (const uint64_t more = m_answer_only_lines.flush())
        VORN_INFO("Received " << more << MORE_ANSWERS_ONLY_LOGGED);
}

void FEConsumerImpl::log_answer_only(const char* text)
{
    const LineRate::Note note = m_answer_only_lines.note();
    if (note.more > 0)
        VORN_INFO("Received " << note.more << MORE_ANSWERS_ONLY_LOGGED);
    if (note.full)
        VORN_INFO(text);
}

void FEConsumerImpl::log_unsolicited_answer(const std::string& line)
{
    const LineRate::Note note = m_unsolicited_answer_lines.note();
    if (note.more > 0)
        VORN_ERROR("Received " << note.more << MORE_UNSOLICITED_ANSWERS);
    if (note.full)
        VORN_ERROR(line);
}

void FEConsumerImpl::on_snapshot_complete_ack(const std::string& topic, unsigned count, const Error& error)
{
    queue_async(Command::SNAPSHOT_COMPLETE_ACK, {topic, count, error});
}

void FEConsumerImpl::queue_async(Command::Type type, const std::vector<boost::any>& args)
{
    unsigned timeout = 0;
    EventHandler handler;
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        timeout = m_timeout_sec;
        handler = m_event_handler;
    }
    auto command = std::make_shared<Command>();
    command->init(type, args, true, m_timer_manager, timeout, handler);
    m_command_queue.enqueue(command);
}

std::vector<SourcedDataQueue> FEConsumerImpl::get_data_queues() const
{
    std::vector<SourcedDataQueue> queues;
    for (const auto& worker : m_workers)
        queues.emplace_back(worker, DATA_SOURCE_LIVE);
    if (const auto recovery = m_channels->get_recovery())
        queues.emplace_back(recovery, DATA_SOURCE_RECOVERY);
    if (const auto snapshot = m_channels->get_out_of_band_snapshot())
        queues.emplace_back(snapshot, DATA_SOURCE_OUT_OF_BAND_SNAPSHOT);
    return queues;
}

ConnectionCallback FEConsumerImpl::get_connection_change_callback(boost::uuids::uuid component_id)
{
    return [this, component_id](bool connected) { set_component_connected(component_id, connected); };
}

// ---- handlers ----

void FEConsumerImpl::handle_stop(std::shared_ptr<Command>)
{
    // Nothing to do: a STOP only completes once every command queued before it was handled.
}

// ---- logging ----

void FEConsumerImpl::set_logging_callback(LoggingCallback callback)
{
    std::lock_guard<std::mutex> lock(s_lock);
    s_logging_callback = callback;
    if (callback) {
        const vorn::Logger::LoggingFunction previous = vorn::Logger::set_log_sink(&FEConsumerImpl::vorn_logging_callback);
        if (!s_default_callback && previous != &FEConsumerImpl::vorn_logging_callback)
            s_default_callback = previous;
    } else if (s_default_callback) {
        vorn::Logger::set_log_sink(s_default_callback);
    }
}

FEConsumerImpl::LoggingCallback FEConsumerImpl::get_logging_callback()
{
    std::lock_guard<std::mutex> lock(s_lock);
    return s_logging_callback;
}

void FEConsumerImpl::vorn_logging_callback(const vorn::Logger::Message* records, size_t count)
{
    std::vector<LogMessage> converted(count);
    for (size_t i = 0; i < count; ++i)
        LogMessageImpl::copy_values(converted[i], records[i]);
    const LoggingCallback callback = get_logging_callback();
    if (callback)
        callback(count == 0 ? nullptr : converted.data(), count);
}

} // namespace Korvane::Datafeed
