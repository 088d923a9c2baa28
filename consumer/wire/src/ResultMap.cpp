#include "private/ResultMap.h"

#include <locale>

namespace Korvane::Datafeed {

std::string ResultMap::to_upper(const std::string& key)
{
    std::string upper = key;
    // The global locale at the time of the call decides, as for the application's own lookups.
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    ctype.toupper(upper.data(), upper.data() + upper.size());
    return upper;
}

std::string& ResultMap::operator[](const std::string& key) { return m_results[to_upper(key)]; }

ResultMap::const_iterator ResultMap::find(const std::string& key) const
{
    return m_results.find(to_upper(key));
}

} // namespace Korvane::Datafeed
