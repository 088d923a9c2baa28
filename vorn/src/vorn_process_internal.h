// Pieces of the process unit that only the library and its tests see.
#pragma once

#include <string>

namespace vorn::Detail {

// The control-group launcher that new CreateProcessOptions::CgroupOptions take: "/bin/cgexec",
// or what was set here. An empty path restores the default. Lets a test put a stand-in of its
// own in place of the platform's launcher.
void set_cgexec_path(const std::string& path);
std::string cgexec_path();

} // namespace vorn::Detail
