// The fields that the replay server keeps in the messages it builds.
#pragma once

#include <string>
#include <unordered_set>

namespace replay {

// The white-list file is XML: the root's first "FieldDefinition" child holds one "Entry" per
// field, whose "Code" is the field id in decimal and whose "Name" names it for messages. An
// empty list admits every field.
class WhiteList {
public:
    // Finds the file as a configuration file and takes over its list (possibly empty). False
    // after an ERROR line when the file is not found or has no "FieldDefinition"; the list
    // then stays as it was. A file that is not well-formed XML ends the process with a PANIC
    // line and exit status 1. Entries with an unreadable code are reported and skipped.
    bool load_file(const char* file_path);

    // The path under which the loaded file was found; empty before a load succeeded.
    const char* get_white_list_file() const { return m_white_list_file.c_str(); }
    const std::unordered_set<int>& get_white_list_set() const { return m_white_list_fields; }

private:
    std::string m_white_list_file;
    std::unordered_set<int> m_white_list_fields;
};

// The replay server's white list: loaded once at start-up, then only read (by several threads
// at once, without a lock).
extern WhiteList m_white_list;

} // namespace replay
