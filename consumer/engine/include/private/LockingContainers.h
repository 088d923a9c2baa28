#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace Korvane::Datafeed {

// A queue that one thread drains in order while others append, each operation under its mutex.
// A deque, so that taking the first element costs the same however long a backlog has grown.
template <class T>
class BlockingQueue {
public:
    void enqueue(T value)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_condition.notify_one();
    }

    // The first element, or nothing when the queue stayed empty for the whole wait (or a
    // wake-up was asked for), so that the taker can look at its running flag again.
    std::optional<T> dequeue(std::chrono::milliseconds wait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_items.empty()) {
            m_condition.wait_for(lock, wait, [this] { return !m_items.empty() || m_wake; });
            if (m_items.empty())
                return std::nullopt;
        }
        T first = std::move(m_items.front());
        m_items.pop_front();
        return first;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    // Whether an element waiting in the queue satisfies pred, which runs under the mutex.
    template <class Pred>
    bool any_of(Pred pred) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const T& item : m_items)
            if (pred(item))
                return true;
        return false;
    }

    // Ends every wait at once, and every later one, so that teardown does not wait a slice out.
    void wake_all()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wake = true;
        }
        m_condition.notify_all();
    }

    std::deque<T> take_all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::deque<T> all;
        all.swap(m_items);
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<T> m_items;
    bool m_wake = false;
};

template <class K, class V>
class LockingMap {
public:
    // Inserts only when the key is absent.
    bool add(const K& key, const V& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.emplace(key, value).second;
    }

    // A copy of the value, or an empty value.
    V get(const K& key) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_map.find(key);
        return it == m_map.end() ? V{} : it->second;
    }

    bool remove(const K& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.erase(key) != 0;
    }

    bool contains(const K& key) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.count(key) != 0;
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_map.size();
    }

    std::map<K, V> take_all()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::map<K, V> all;
        all.swap(m_map);
        return all;
    }

private:
    mutable std::mutex m_mutex;
    std::map<K, V> m_map;
};

template <class T>
class LockingSet {
public:
    bool add(const T& value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_set.insert(value).second;
    }

    bool contains(const T& value) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_set.count(value) != 0;
    }

private:
    mutable std::mutex m_mutex;
    std::set<T> m_set;
};

} // namespace Korvane::Datafeed
