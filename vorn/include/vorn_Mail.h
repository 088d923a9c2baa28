// One mail handed to the system's mail program ("/bin/mailx", started through a shell).
// Logger::send_mail and Logger::send_mail_sync are the usual way in.
#pragma once

#include <string>

namespace vorn {

class Mail {
public:
    Mail(const std::string& dest, const std::string& subj, const std::string& body)
        : m_dest(dest), m_subj(subj), m_body(body)
    {
    }

    // Starts the mail program with the subject and the recipients (a recipient without an at
    // sign gets the default mail domain) and writes the body to it. 0, 22 when m_dest names no
    // recipient or a recipient that begins with '-' (nothing is started; the second with an
    // ERROR line), or the error of starting the program or of the write (32 when the program
    // ended without taking the body).
    int send();

    // text as one double-quoted shell word: a backslash before every backslash, double quote,
    // dollar sign and backquote, so that the shell takes the text literally.
    static std::string enquote(const std::string& text);

    std::string m_dest; // recipients separated by ','
    std::string m_subj;
    std::string m_body;
};

} // namespace vorn
