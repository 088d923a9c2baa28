#pragma once

#include <map>
#include <string>

namespace Korvane::Datafeed {

// Named text results of a command. Keys are stored and looked up upper-cased (by the global
// locale's character classification at the time of the call), so handlers and applications
// may spell them in any case.
class ResultMap {
public:
    using map_type = std::map<std::string, std::string>;
    using const_iterator = map_type::const_iterator;

    // The value under the upper-cased key, inserted empty when absent.
    std::string& operator[](const std::string& key);

    // Looks up the upper-cased key without inserting.
    const_iterator find(const std::string& key) const;
    const_iterator begin() const { return m_results.begin(); }
    const_iterator end() const { return m_results.end(); }
    bool empty() const { return m_results.empty(); }
    size_t size() const { return m_results.size(); }

    static std::string to_upper(const std::string& key);

private:
    map_type m_results;
};

} // namespace Korvane::Datafeed
