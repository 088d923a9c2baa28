// Every recorded topic indexed by its four parts, so that the topic of a subscribe request,
// a whole topic or a prefix of whole parts, turns into the recorded topics it covers, each with
// the one cell that holds the publisher port streaming it.
//
// Built once by the driver before Phase 2 starts; then used by the control thread alone, so it
// has no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace replay {

class TopicTrie {
public:
    // The publisher port of one recorded topic, startup_options::NONE_PORT while unassigned.
    // Search results share the trie's cells: a port written through a result lands here.
    using PortCell = std::shared_ptr<uint16_t>;
    // Recorded topic text to its cell, in byte-wise order; also the level below an ISO code.
    using SymbolInfo = std::map<std::string, PortCell>;
    using IsoList = std::map<std::string, SymbolInfo>;
    using IssueList = std::map<std::string, IsoList>;
    using PcList = std::map<std::string, IssueList>;

    // Indexes of the parts of a split topic.
    enum Topic { PC = 0, ISSUE = 1, ISO = 2, SYMBOL = 3, SIZE = 4 };

    // A new trie of the topics, each a whole recorded topic; replaces trie on success. A topic
    // of other than four parts makes it fail with a WARN line, trie unchanged; a topic whose
    // parts were seen before is skipped with a WARN line.
    static bool make_trie(std::vector<std::string>& topics, std::shared_ptr<TopicTrie>& trie);

    // Adds to symbols every recorded topic that topic names or prefixes, in any letter case and
    // with or without its trailing "|", each under its canonical text; whether any was found.
    // A failure is a WARN line and false.
    bool find_topic(std::string topic, SymbolInfo& symbols);

    // Whether topic names or prefixes any recorded topic, as find_topic would find it (and
    // with its WARN line when not), with one look-up per part: nothing below the place the
    // topic names is visited, so a request can be checked before it costs what it matches.
    bool has_topic(std::string topic) const;

    // The walks below one entry of a level, for find_topic: each adds every topic below the
    // map, its parts above the map taken from topic_parts, and says whether symbols grew.
    bool find_symbol_info_from_pc(SymbolInfo& symbols, const IssueList& issue_list,
                                  std::vector<std::string>& topic_parts);
    bool find_symbol_info_from_issue(SymbolInfo& symbols, const IsoList& iso_list,
                                     std::vector<std::string>& topic_parts);
    bool find_symbol_info_from_iso(SymbolInfo& symbols, const SymbolInfo& symbol_list,
                                   std::vector<std::string>& topic_parts);

    // The parts of a topic text: upper-cased, cut at every "|", empty parts dropped.
    // "1||eq|" gives 1, EQ; "|" and "" give none.
    static std::vector<std::string> split_topic(const std::string& topic);
    // The parts each followed by "|": "7|eq" gives "7|EQ|". A subscription to this text on a
    // publisher port takes exactly the topics below these parts, never a topic whose part
    // merely begins with the same letters ("7|EQX|", "70|"). Empty when there is no part.
    static std::string canonical_topic(const std::string& topic);

private:
    // Where a topic's parts lead: the map of the level below its last part (or, for a whole
    // topic, its cell), null where a part is missing.
    struct Place {
        std::vector<std::string> parts;
        const IssueList* issues = nullptr;
        const IsoList* isos = nullptr;
        const SymbolInfo* symbols = nullptr;
        const PortCell* cell = nullptr;
    };
    // Follows the parts of topic down the levels; false, after the WARN line naming the part
    // that is missing (or the wrong number of parts), when it leads nowhere.
    bool locate(std::string topic, Place& place) const;

    PcList m_trie;
};

} // namespace replay
