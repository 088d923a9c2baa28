#pragma once
// Finding configuration files along a colon-separated directory list taken from an
// environment variable, or from a built-in default list when the variable is not set.

#include <cstddef>
#include <string>

namespace MD {

class FileSearchParameter {
public:
    // The same rule as two constant strings, so that rules can be constants that are
    // ready before any static constructor runs.
    struct literal_t {
        const char* env_variable;
        const char* default_path;
    };

    explicit FileSearchParameter(const char* env_variable);
    explicit FileSearchParameter(const std::string& env_variable);
    // Implicit on purpose: callers pass a literal rule such as CONFIG_PATH directly.
    FileSearchParameter(const literal_t& literal);

    FileSearchParameter& default_path(const std::string& default_path);

    std::string m_env_variable;
    std::string m_default_path;
};

// The message library's configuration directories.
inline constexpr FileSearchParameter::literal_t CONFIG_PATH{
    "CONFIG_PATH", "./etc:.:/home/qvd/config/QVDconfig:./config_latest:./Config:./cfg"};

// Returns directory + "/" + target for the first directory of the list in which target
// exists (of any kind), or an empty string. The environment variable is read at every call;
// when it is set its value is the list, even when empty, and an empty segment stands for
// the root directory. productName and companyName are accepted for callers that name
// themselves; the search does not use them.
std::string file_search(const char* target, const FileSearchParameter& parameter,
                        const char* productName = nullptr, const char* companyName = nullptr);

// Deepest element nesting accepted in a configuration XML file (field definitions, white
// list). Those files need four levels (root, FieldDefinition, Entry, Code). TinyXML builds and
// frees the element tree by recursion, at least one stack frame per level, so a file nested
// tens of thousands deep overflows the stack; 100 levels keep that recursion small on any
// thread.
inline constexpr std::size_t MAX_XML_DEPTH = 100;

// True when no element of the XML text nests deeper than max_depth. The markup is read as
// TinyXML reads it (comments, CDATA sections, the XML declaration with its quoted values, other
// "<!" and "<?" nodes up to the first '>', quoted attribute values in start tags), counting
// start and end tags without building anything and without recursion, so that a file can be
// refused before a recursive parser sees it. Where the parser would stop at an error, the count
// stops too: nothing after that point is parsed.
bool xml_depth_within(const std::string& text, std::size_t max_depth = MAX_XML_DEPTH);

}  // namespace MD
