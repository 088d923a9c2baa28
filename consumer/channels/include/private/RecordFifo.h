#pragma once

// The FIFO that the notify queues keep and hand over whole: a vector read from the front by an
// index. A batch is filled on one thread and emptied on another, once per batch, so its storage
// is swapped back and forth rather than allocated and freed in pieces as a deque's would be;
// once both sides have grown to the batches of the stream, handing over allocates nothing.

#include <cstddef>
#include <utility>
#include <vector>

namespace Korvane::Datafeed {

template <class T>
class RecordFifo {
public:
    // Storage above this many entries is given up when the FIFO empties: a burst the application
    // fell far behind in should not pin its memory for good.
    static constexpr size_t KEPT_CAPACITY = 1 << 16;

    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }

    void push(T&& item) { m_items.push_back(std::move(item)); }
    T& front() { return m_items[m_head]; }

    void pop()
    {
        m_items[m_head] = T();
        if (++m_head == m_items.size())
            reset();
    }

    void swap(RecordFifo& other) noexcept
    {
        m_items.swap(other.m_items);
        std::swap(m_head, other.m_head);
    }

    // Destroys what is left, oldest first.
    void clear()
    {
        while (!empty())
            pop();
        reset();
    }

private:
    void reset()
    {
        if (m_items.capacity() > KEPT_CAPACITY)
            std::vector<T>().swap(m_items);
        else
            m_items.clear();
        m_head = 0;
    }

    std::vector<T> m_items;
    size_t m_head = 0;
};

} // namespace Korvane::Datafeed
