/*
 * Turns a path into the path of an existing entry. It tries the path as given, then under the
 * directory of the requested type, then under each directory in the map in key order. The out
 * parameter is written only on success. False comes with an ERROR line only for a null or empty
 * path; a path not found anywhere is silent.
 */
#include "file_resolver.h"

#include <vorn_log.h>

#include <filesystem>
#include <system_error>

namespace replay {
namespace {

// Any kind of entry counts, a directory too; symbolic links are followed.
bool exists(const std::string& path)
{
    // The error_code overload makes an entry that cannot be checked count as absent instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

} // namespace

const std::map<FileResolver::FILE_TYPE, std::string> FileResolver::m_file_type_to_name = {
    {FileResolver::CONFIG, "./etc"},
    {FileResolver::DATA, "./data"},
};

bool FileResolver::resolve_file(std::string& file_full_path_out, const char* file_path,
                                FILE_TYPE type)
{
    if (file_path == nullptr || *file_path == '\0') {
        VORN_ERROR("Empty path provided");
        return false;
    }
    if (exists(file_path)) {
        file_full_path_out = file_path;
        return true;
    }
    if (const auto own = m_file_type_to_name.find(type); own != m_file_type_to_name.end()) {
        std::string candidate = own->second + "/" + file_path;
        if (exists(candidate)) {
            file_full_path_out = std::move(candidate);
            return true;
        }
    }
    // Any type's directory is accepted as a fallback, so a data file may be found under "./etc".
    for (const auto& entry : m_file_type_to_name) {
        std::string candidate = entry.second + "/" + file_path;
        if (exists(candidate)) {
            file_full_path_out = std::move(candidate);
            return true;
        }
    }
    return false;
}

} // namespace replay
