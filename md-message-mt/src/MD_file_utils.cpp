#include "MD_file_utils.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace MD {

FileSearchParameter::FileSearchParameter(const char* env_variable)
    : m_env_variable(env_variable ? env_variable : "") {}

FileSearchParameter::FileSearchParameter(const std::string& env_variable)
    : m_env_variable(env_variable) {}

FileSearchParameter::FileSearchParameter(const literal_t& literal)
    : m_env_variable(literal.env_variable ? literal.env_variable : ""),
      m_default_path(literal.default_path ? literal.default_path : "") {}

FileSearchParameter& FileSearchParameter::default_path(const std::string& default_path) {
    m_default_path = default_path;
    return *this;
}

std::string file_search(const char* target, const FileSearchParameter& parameter,
                        const char* /*productName*/, const char* /*companyName*/) {
    if (!target) return std::string();

    const char* env = parameter.m_env_variable.empty()
                          ? nullptr
                          : std::getenv(parameter.m_env_variable.c_str());
    // A set but empty variable still overrides the default list: the operator asked for it.
    std::string list = env ? std::string(env) : parameter.m_default_path;
    list += ':';

    std::string::size_type start = 0;
    for (std::string::size_type colon = list.find(':'); colon != std::string::npos;
         start = colon + 1, colon = list.find(':', start)) {
        std::string candidate = list.substr(start, colon - start);
        candidate += '/';
        candidate += target;
        struct stat st;
        // Existence is all that is asked; the caller's open reports unreadable files.
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return std::string();
}

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// TinyXML takes every byte from 127 up as a letter, so that UTF-8 names read as names.
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 127 || std::isalpha(u) != 0 || c == '_';
}

bool is_name_char(char c) {
    return is_name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-' ||
           c == '.' || c == ':';
}

bool starts_with(const std::string& text, std::size_t at, const char* prefix,
                 bool ignore_case = false) {
    const std::size_t size = std::strlen(prefix);
    if (text.size() - at < size) return false;
    for (std::size_t i = 0; i < size; ++i) {
        char c = text[at + i];
        if (ignore_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c != prefix[i]) return false;
    }
    return true;
}

// Just past the first `end` at or after `from`, or the end of the text.
std::size_t past(const std::string& text, std::size_t from, const char* end) {
    const std::size_t at = text.find(end, from);
    return at == std::string::npos ? text.size() : at + std::strlen(end);
}

// Just past the quoted value whose opening quote is at `at`.
std::size_t past_quoted(const std::string& text, std::size_t at) {
    const std::size_t close = text.find(text[at], at + 1);
    return close == std::string::npos ? text.size() : close + 1;
}

// Just past the XML declaration whose "<?xml" ends before `at`: TinyXML reads its version,
// encoding and standalone values as attributes (quoted values may hold '>') and steps over
// anything else up to a blank or '>'. The end of the text where TinyXML meets an error.
std::size_t past_declaration(const std::string& text, std::size_t at) {
    const std::size_t n = text.size();
    while (at < n) {
        if (text[at] == '>') return at + 1;
        while (at < n && is_space(text[at])) ++at;
        if (starts_with(text, at, "version", true) || starts_with(text, at, "encoding", true) ||
            starts_with(text, at, "standalone", true)) {
            while (at < n && is_name_char(text[at])) ++at;
            while (at < n && is_space(text[at])) ++at;
            if (at == n || text[at] != '=') return n;
            ++at;
            while (at < n && is_space(text[at])) ++at;
            if (at < n && (text[at] == '"' || text[at] == '\'')) {
                at = past_quoted(text, at);
                continue;
            }
            while (at < n && !is_space(text[at]) && text[at] != '/' && text[at] != '>') {
                if (text[at] == '"' || text[at] == '\'') return n;
                ++at;
            }
        } else {
            while (at < n && text[at] != '>' && !is_space(text[at])) ++at;
        }
    }
    return n;
}

}  // namespace

bool xml_depth_within(const std::string& text, std::size_t max_depth) {
    const std::size_t n = text.size();
    std::size_t depth = 0;
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        if (starts_with(text, at, "<!--")) {
            at = past(text, at + 4, "-->");
        } else if (starts_with(text, at, "<![CDATA[")) {
            at = past(text, at + 9, "]]>");
        } else if (starts_with(text, at, "<?xml", true)) {
            at = past_declaration(text, at + 5);
        } else if (starts_with(text, at, "</")) {
            if (depth > 0) --depth;
            at = past(text, at + 2, ">");
        } else if (at + 1 < n && is_name_start(text[at + 1])) {
            // A start tag; a quoted attribute value may hold '>' or "/>".
            std::size_t end = at + 1;
            while (end < n && text[end] != '>') {
                if (text[end] == '"' || text[end] == '\'')
                    end = past_quoted(text, end);
                else
                    ++end;
            }
            if (end == n) break;  // an unfinished tag: the parser stops here
            const bool empty_element = text[end - 1] == '/';
            at = end + 1;
            if (!empty_element && ++depth > max_depth) return false;
        } else {
            // "<!DOCTYPE", another "<?" node or a stray '<': TinyXML reads an unknown node up to
            // the first '>'.
            at = past(text, at + 1, ">");
        }
    }
    return true;
}

}  // namespace MD
