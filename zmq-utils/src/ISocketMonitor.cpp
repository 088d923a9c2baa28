/*
 * Setters of the monitor's callback slots: each moves the given callback into its slot of
 * m_callbacks, replacing any earlier one, and returns the monitor so that calls can be chained.
 */
#include "ISocketMonitor.h"

#include <utility>

namespace qmx {

// The start callback has its own type, so its setter is written out rather than made by the macro.
ISocketMonitor& ISocketMonitor::on_monitor_started(StartedCallback callback)
{
    m_callbacks.monitor_started = std::move(callback);
    return *this;
}

// Stamps out one EventCallback setter per event slot; the eleven uses below differ only in the
// setter's name and the slot it fills.
#define QMX_MONITOR_SETTER(setter, slot)                                                          \
    ISocketMonitor& ISocketMonitor::setter(EventCallback callback)                                \
    {                                                                                             \
        m_callbacks.slot = std::move(callback);                                                   \
        return *this;                                                                             \
    }

QMX_MONITOR_SETTER(on_event_connected, connected)
QMX_MONITOR_SETTER(on_event_connect_delayed, connect_delayed)
QMX_MONITOR_SETTER(on_event_connect_retried, connect_retried)
QMX_MONITOR_SETTER(on_event_listening, listening)
QMX_MONITOR_SETTER(on_event_bind_failed, bind_failed)
QMX_MONITOR_SETTER(on_event_accepted, accepted)
QMX_MONITOR_SETTER(on_event_accept_failed, accept_failed)
QMX_MONITOR_SETTER(on_event_closed, closed)
QMX_MONITOR_SETTER(on_event_close_failed, close_failed)
QMX_MONITOR_SETTER(on_event_disconnected, disconnected)
QMX_MONITOR_SETTER(on_event_unknown, unknown)

#undef QMX_MONITOR_SETTER

} // namespace qmx
