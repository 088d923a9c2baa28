// Where the replay server looks for its input files.
#pragma once

#include <map>
#include <string>

namespace replay {

struct FileResolver {
    enum FILE_TYPE { CONFIG = 0, DATA = 1, UNKNOWN = 2 };

    // Search directories, relative to the working directory; UNKNOWN has none.
    static const std::map<FILE_TYPE, std::string> m_file_type_to_name;

    // Looks for file_path as given, then under its type's directory, then under "./etc" and
    // "./data" in that order. True with the path found in file_full_path_out; false when none
    // exists (the output is left as it was). A candidate whose status cannot be read counts as
    // absent.
    static bool resolve_file(std::string& file_full_path_out, const char* file_path,
                             FILE_TYPE type);
};

} // namespace replay
