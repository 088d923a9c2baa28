#include "MD_file_utils.h"

#include <sys/stat.h>

#include <cstdlib>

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

}  // namespace MD
