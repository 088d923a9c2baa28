#pragma once

#include "private/DataSource.h"
#include "private/IDataQueue.h"

#include <memory>

namespace Korvane::Datafeed {

// A producer's queue tagged with the source its records belong to, which decides the table of
// callbacks they are routed through. Copies share the wrapped queue.
class SourcedDataQueue : public IDataQueue {
public:
    SourcedDataQueue(std::shared_ptr<IDataQueue> queue, DataSource source);

    int get_fd() const override;
    bool swap(RecordBatch& out) override;

    DataSource get_source() const { return m_source; }

private:
    std::shared_ptr<IDataQueue> m_queue;
    DataSource m_source;
};

} // namespace Korvane::Datafeed
