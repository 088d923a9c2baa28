/*
 * Holds the consumer's optional settings behind a private implementation object, so that a field
 * can tell "not set" apart from any value. Setters store into that object and return the options
 * for chaining. Getters copy a value out and return false when it was never set. A stream operator
 * prints each tuning field or "<Not set>", and get_all_zmq_options hands the watermark and
 * heartbeat fields to the ZMQ layer.
 */
#include "private/FEConsumerOptionsImpl.h"

namespace Korvane::Datafeed {

namespace {

// On an unset field the result is false and out keeps whatever the caller passed, so callers must
// test the return before using out.
template <class T>
bool get_optional(const std::optional<T>& field, T& out)
{
    if (!field)
        return false;
    out = *field;
    return true;
}

// Relies on the value type's own stream operator; the bool field is printed separately.
template <class T>
void write_optional(std::ostream& os, const std::optional<T>& field)
{
    if (field)
        os << *field;
    else
        os << "<Not set>";
}

} // namespace

// Copies the high watermark and the three data-channel heartbeat settings as stored; worker count,
// compression and mode are not part of the result.
ZmqOptions FEConsumerOptionsImpl::get_all_zmq_options(const FEConsumerOptions& options)
{
    const FEConsumerOptionsImpl& impl = of(options);
    ZmqOptions zmq;
    zmq.high_watermark = impl.high_watermark;
    zmq.heartbeat_interval_ms = impl.data_channel_heartbeat_interval;
    zmq.heartbeat_timeout_ms = impl.data_channel_heartbeat_timeout;
    zmq.heartbeat_ttl_ms = impl.data_channel_heartbeat_ttl;
    return zmq;
}

FEConsumerOptions::FEConsumerOptions() : m_impl(new FEConsumerOptionsImpl) {}

// Each object owns its own implementation, which the destructor deletes, so a copy clones it
// instead of sharing the pointer.
FEConsumerOptions::FEConsumerOptions(const FEConsumerOptions& other) : m_impl(new FEConsumerOptionsImpl(*other.m_impl)) {}

FEConsumerOptions& FEConsumerOptions::operator=(const FEConsumerOptions& other)
{
    if (this != &other)
        *m_impl = *other.m_impl;
    return *this;
}

FEConsumerOptions::~FEConsumerOptions() { delete m_impl; }

// Each setter fills one field and returns *this, so calls chain, e.g.
// set_worker_count(4).set_high_watermark(1000).
FEConsumerOptions& FEConsumerOptions::set_worker_count(int count)
{
    m_impl->worker_count = count;
    return *this;
}

FEConsumerOptions& FEConsumerOptions::set_enable_compression(bool enable)
{
    m_impl->enable_compression = enable;
    return *this;
}

FEConsumerOptions& FEConsumerOptions::set_high_watermark(int watermark)
{
    m_impl->high_watermark = watermark;
    return *this;
}

FEConsumerOptions& FEConsumerOptions::set_data_channel_heartbeat_interval(int milliseconds)
{
    m_impl->data_channel_heartbeat_interval = milliseconds;
    return *this;
}

FEConsumerOptions& FEConsumerOptions::set_data_channel_heartbeat_timeout(int milliseconds)
{
    m_impl->data_channel_heartbeat_timeout = milliseconds;
    return *this;
}

FEConsumerOptions& FEConsumerOptions::set_data_channel_heartbeat_ttl(int milliseconds)
{
    m_impl->data_channel_heartbeat_ttl = milliseconds;
    return *this;
}

// Only REPLAY stores the host; switching to another mode keeps any earlier replay host, which
// get_replay_host still reports.
FEConsumerOptions& FEConsumerOptions::set_mode(Mode mode, std::string host)
{
    m_impl->mode = mode;
    if (mode == REPLAY)
        m_impl->replay_host = std::move(host);
    return *this;
}

bool FEConsumerOptions::get_worker_count(int& count) const { return get_optional(m_impl->worker_count, count); }
bool FEConsumerOptions::get_enable_compression(bool& enable) const
{
    return get_optional(m_impl->enable_compression, enable);
}
bool FEConsumerOptions::get_high_watermark(int& watermark) const
{
    return get_optional(m_impl->high_watermark, watermark);
}
bool FEConsumerOptions::get_data_channel_heartbeat_interval(int& milliseconds) const
{
    return get_optional(m_impl->data_channel_heartbeat_interval, milliseconds);
}
bool FEConsumerOptions::get_data_channel_heartbeat_timeout(int& milliseconds) const
{
    return get_optional(m_impl->data_channel_heartbeat_timeout, milliseconds);
}
bool FEConsumerOptions::get_data_channel_heartbeat_ttl(int& milliseconds) const
{
    return get_optional(m_impl->data_channel_heartbeat_ttl, milliseconds);
}

// Mode has no unset state here, so this always succeeds.
bool FEConsumerOptions::get_mode(Mode& mode) const
{
    mode = m_impl->mode;
    return true;
}

// An empty stored host counts as not set.
bool FEConsumerOptions::get_replay_host(std::string& host) const
{
    if (m_impl->replay_host.empty())
        return false;
    host = m_impl->replay_host;
    return true;
}

std::ostream& operator<<(std::ostream& os, const FEConsumerOptions& options)
{
    const FEConsumerOptionsImpl& impl = FEConsumerOptionsImpl::of(options);
    os << "Worker Count: ";
    write_optional(os, impl.worker_count);
    os << std::endl << "Enable Compression: ";
    // Written out by hand so that a set flag prints as true or false rather than the stream's
    // default 1 or 0.
    if (impl.enable_compression)
        os << (*impl.enable_compression ? "true" : "false");
    else
        os << "<Not set>";
    os << std::endl << "High Watermark: ";
    write_optional(os, impl.high_watermark);
    os << std::endl << "Data Channel Heartbeat Interval: ";
    write_optional(os, impl.data_channel_heartbeat_interval);
    os << std::endl << "Data Channel Heartbeat Timeout: ";
    write_optional(os, impl.data_channel_heartbeat_timeout);
    os << std::endl << "Data Channel Heartbeat TTL: ";
    write_optional(os, impl.data_channel_heartbeat_ttl);
    // No newline follows the last field; the caller ends the line if it needs to.
    return os;
}

} // namespace Korvane::Datafeed
