#include "TimerManager.h"

#include "vorn_log.h"

#include <exception>

namespace qmx {

TimerManager::TimerManager()
{
    // Made before the thread starts: the service then cannot run out of work before the first
    // timer is armed, and the destructor never races the thread for the guard.
    m_work.emplace(boost::asio::make_work_guard(m_io_context));
    m_thread = std::thread([this] { run(); });
}

TimerManager::~TimerManager()
{
    m_work.reset();
    m_io_context.stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::shared_ptr<boost::asio::steady_timer> TimerManager::create_timer()
{
    return std::make_shared<boost::asio::steady_timer>(m_io_context);
}

void TimerManager::run()
{
    // A handler that throws unwinds out of run(); the service stays usable, so the thread logs
    // it and runs again until the destructor stops the service.
    for (;;) {
        try {
            m_io_context.run();
            return;
        } catch (const std::exception& e) {
            VORN_ERROR("Exception in timer handler: " << e.what());
        } catch (...) {
            VORN_ERROR("Exception in timer handler: unknown exception");
        }
    }
}

} // namespace qmx
