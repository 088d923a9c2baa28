// A platform program that the library starts by a fixed path. Tests point it at a stand-in of
// their own; nothing else changes it.
#pragma once

#include <mutex>
#include <string>

namespace vorn::Detail {

class ProgramPath {
public:
    explicit ProgramPath(const char* fixed) : m_fixed(fixed) {}
    ProgramPath(const ProgramPath&) = delete;
    ProgramPath& operator=(const ProgramPath&) = delete;

    // An empty path restores the fixed one.
    void set(const std::string& path)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_override = path;
    }
    std::string get() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_override.empty() ? std::string(m_fixed) : m_override;
    }

private:
    const char* const m_fixed;
    mutable std::mutex m_mutex;
    std::string m_override;
};

} // namespace vorn::Detail
