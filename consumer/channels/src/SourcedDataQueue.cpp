/*
 * Wraps a data queue together with the source it serves, passing get_fd and swap straight through
 * to the wrapped queue.
 */
#include "private/SourcedDataQueue.h"

#include <utility>

namespace Korvane::Datafeed {

SourcedDataQueue::SourcedDataQueue(std::shared_ptr<IDataQueue> queue, DataSource source)
    : m_queue(std::move(queue)), m_source(source)
{
}

int SourcedDataQueue::get_fd() const
{
    return m_queue->get_fd();
}

bool SourcedDataQueue::swap(RecordBatch& out)
{
    return m_queue->swap(out);
}

} // namespace Korvane::Datafeed
