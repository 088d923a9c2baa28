// Pieces of the mail unit that only the library and its tests see.
#pragma once

#include <string>

namespace vorn::Detail {

// The mail program that Mail::send starts: "/bin/mailx", or what was set here. An empty path
// restores the default. Lets a test put a stand-in of its own in place of the platform's.
void set_mail_program(const std::string& path);
std::string mail_program();

// Domain appended to recipients without an at sign.
extern const char* const kDefaultMailDomain;

} // namespace vorn::Detail
