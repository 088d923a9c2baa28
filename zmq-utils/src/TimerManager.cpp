#include "TimerManager.h"

#include "vorn_log.h"

#include <exception>

namespace qmx {

TimerManager::TimerManager() : m_service(std::make_shared<Service>())
{
    // Made before the thread starts: the service then cannot run out of work before the first
    // timer is armed, and the destructor never races the thread for the guard.
    m_service->work.emplace(boost::asio::make_work_guard(m_service->io_context));
    m_thread = std::thread([service = m_service] { run(service); });
}

TimerManager::~TimerManager()
{
    m_service->work.reset();
    m_service->io_context.stop();
    if (!m_thread.joinable())
        return;
    // A thread cannot join itself (the attempt throws, which ends the process from a
    // destructor). Here the caller is a handler still inside the service's run: the stop above
    // makes the run return once that handler is done, and the thread's own reference keeps the
    // service alive until then.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

std::shared_ptr<boost::asio::steady_timer> TimerManager::create_timer()
{
    return std::make_shared<boost::asio::steady_timer>(m_service->io_context);
}

void TimerManager::run(const std::shared_ptr<Service>& service)
{
    // A handler that throws unwinds out of run(); the service stays usable, so the thread logs
    // it and runs again until the destructor stops the service.
    for (;;) {
        try {
            service->io_context.run();
            return;
        } catch (const std::exception& e) {
            VORN_ERROR("Exception in timer handler: " << e.what());
        } catch (...) {
            VORN_ERROR("Exception in timer handler: unknown exception");
        }
    }
}

} // namespace qmx
