/*
 * Indexes the recorded topics in a four-level map keyed by their pc, issue, iso and symbol parts.
 * Each leaf holds a shared port cell that starts at NONE_PORT. Topic text is upper-cased and split
 * on the topic delimiter with empty parts dropped, so case and doubled or trailing delimiters
 * don't change a key. locate walks as many levels as a request has parts. find_topic then turns
 * the level it reaches into leaf entries keyed by canonical topic text; these copy the leaf's
 * shared_ptr, so a port written through an entry is the one the trie holds.
 */
#include "topic_trie.h"

#include "constants.h"
#include "qmx_tools.h"
#include "vorn_log.h"
#include "vorn_os_utils.h"

#include <cctype>
#include <sstream>

namespace replay {

namespace {

std::string parts_text(const std::vector<std::string>& parts)
{
    std::ostringstream os;
    vorn::print_container(os, parts);
    return os.str();
}

void upper_case(std::string& text)
{
    // Casting to unsigned char first keeps bytes above 127 away from the negative values that
    // toupper may not take.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Topic text of a leaf: the first `taken` parts from the request, then the keys of the walk.
std::string join(const std::vector<std::string>& parts, size_t taken,
                 std::initializer_list<const std::string*> keys)
{
    // Every part is followed by the delimiter, so the text always ends in one: a request "7" with
    // taken 1 and keys EQ, US and IBM gives "7|EQ|US|IBM|".
    std::string text;
    for (size_t i = 0; i < taken; ++i)
        text += parts[i] + qmx_tools::TOPIC_DELIMITER;
    for (const std::string* key : keys)
        text += *key + qmx_tools::TOPIC_DELIMITER;
    return text;
}

} // namespace

std::vector<std::string> TopicTrie::split_topic(const std::string& topic)
{
    std::string text = topic;
    upper_case(text);
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop runs once past the last delimiter so that the final part is taken; "A||B|" yields
    // only A and B, because empty spans are skipped.
    while (start <= text.size()) {
        size_t end = text.find(qmx_tools::TOPIC_DELIMITER, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + qmx_tools::TOPIC_DELIMITER.size();
    }
    return parts;
}

std::string TopicTrie::canonical_topic(const std::string& topic)
{
    const std::vector<std::string> parts = split_topic(topic);
    return join(parts, parts.size(), {});
}

bool TopicTrie::make_trie(std::vector<std::string>& topics, std::shared_ptr<TopicTrie>& trie)
{
    auto built = std::make_shared<TopicTrie>();
    for (const std::string& topic : topics) {
        const std::vector<std::string> parts = split_topic(topic);
        // A topic that doesn't split into exactly SIZE parts fails the whole build, and trie is
        // left as it was.
        if (parts.size() != SIZE) {
            VORN_WARN("Topic [" << parts_text(parts)
                                << "] has an incorrect number of parts. Expected " << SIZE
                                << ", got " << parts.size());
            return false;
        }
        // operator[] creates the pc, issue and iso levels as they are needed.
        SymbolInfo& symbols = built->m_trie[parts[PC]][parts[ISSUE]][parts[ISO]];
        // Topics that are equal after upper-casing and splitting, such as "7|eq|us|ibm" and
        // "7|EQ|US|IBM|", collide here; the first one keeps its cell.
        if (symbols.count(parts[SYMBOL]) != 0) {
            VORN_WARN("Duplicate topic [" << parts_text(parts)
                                          << "]. Skipping duplicate instance.");
            continue;
        }
        symbols.emplace(parts[SYMBOL], std::make_shared<uint16_t>(startup_options::NONE_PORT));
    }
    trie = std::move(built);
    return true;
}

bool TopicTrie::locate(std::string topic, Place& place) const
{
    // split_topic upper-cases again; this first pass also makes the warning below show the
    // upper-cased topic.
    upper_case(topic);
    place.parts = split_topic(topic);
    const std::vector<std::string>& parts = place.parts;
    const size_t n = parts.size();
    // A request may stop at any level: with n parts, only the first n pointers of place are set,
    // and each missing key logs a warning and fails.
    if (n == 0 || n > SIZE) {
        VORN_WARN("Received topic [" << topic << "] with incorrect number of parts " << n);
        return false;
    }

    const auto pc = m_trie.find(parts[PC]);
    if (pc == m_trie.end()) {
        VORN_WARN("Unable to find pc: " << parts[PC]);
        return false;
    }
    place.issues = &pc->second;
    if (n == 1)
        return true;

    const auto issue = pc->second.find(parts[ISSUE]);
    if (issue == pc->second.end()) {
        VORN_WARN("Unable to find issue: " << parts[ISSUE]);
        return false;
    }
    place.isos = &issue->second;
    if (n == 2)
        return true;

    const auto iso = issue->second.find(parts[ISO]);
    if (iso == issue->second.end()) {
        VORN_WARN("Unable to find iso: " << parts[ISO]);
        return false;
    }
    place.symbols = &iso->second;
    if (n == 3)
        return true;

    const auto symbol = iso->second.find(parts[SYMBOL]);
    if (symbol == iso->second.end()) {
        VORN_WARN("Unable to find symbol: " << parts[SYMBOL]);
        return false;
    }
    place.cell = &symbol->second;
    return true;
}

bool TopicTrie::has_topic(std::string topic) const
{
    Place place;
    return locate(std::move(topic), place);
}

bool TopicTrie::find_topic(std::string topic, SymbolInfo& symbols)
{
    Place place;
    if (!locate(std::move(topic), place))
        return false;
    // The part count picks the level whose whole subtree is expanded; a full four-part request
    // falls through to its single leaf.
    switch (place.parts.size()) {
    case PC + 1:
        return find_symbol_info_from_pc(symbols, *place.issues, place.parts);
    case ISSUE + 1:
        return find_symbol_info_from_issue(symbols, *place.isos, place.parts);
    case ISO + 1:
        return find_symbol_info_from_iso(symbols, *place.symbols, place.parts);
    default:
        break;
    }
    // The key is rebuilt from the parts, as for a prefix: "7|eq|us|ibm" names the recorded
    // topic "7|EQ|US|IBM|", which is how the cache and the publisher ports know it.
    symbols[join(place.parts, SIZE, {})] = *place.cell;
    return true;
}

bool TopicTrie::find_symbol_info_from_pc(SymbolInfo& symbols, const IssueList& issue_list,
                                         std::vector<std::string>& topic_parts)
{
    // Returns true only when at least one key was new to symbols; keys already there are
    // overwritten with the same cell.
    const size_t before = symbols.size();
    for (const auto& [issue, iso_list] : issue_list)
        for (const auto& [iso, symbol_list] : iso_list)
            for (const auto& [symbol, cell] : symbol_list)
                symbols[join(topic_parts, PC + 1, {&issue, &iso, &symbol})] = cell;
    return symbols.size() > before;
}

bool TopicTrie::find_symbol_info_from_issue(SymbolInfo& symbols, const IsoList& iso_list,
                                            std::vector<std::string>& topic_parts)
{
    const size_t before = symbols.size();
    for (const auto& [iso, symbol_list] : iso_list)
        for (const auto& [symbol, cell] : symbol_list)
            symbols[join(topic_parts, ISSUE + 1, {&iso, &symbol})] = cell;
    return symbols.size() > before;
}

bool TopicTrie::find_symbol_info_from_iso(SymbolInfo& symbols, const SymbolInfo& symbol_list,
                                          std::vector<std::string>& topic_parts)
{
    const size_t before = symbols.size();
    for (const auto& [symbol, cell] : symbol_list)
        symbols[join(topic_parts, ISO + 1, {&symbol})] = cell;
    return symbols.size() > before;
}

} // namespace replay
