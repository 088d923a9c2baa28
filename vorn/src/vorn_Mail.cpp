#include "vorn_Mail.h"

#include "vorn_Logger.h"
#include "vorn_log.h"
#include "vorn_mail_internal.h"
#include "vorn_networking.h"
#include "vorn_program_path.h"
#include "vorn_sigpipe_internal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

namespace vorn {

namespace Detail {

const char* const kDefaultMailDomain = "localhost";

} // namespace Detail

namespace {

Detail::ProgramPath& mail_program_path()
{
    static Detail::ProgramPath path("/bin/mailx");
    return path;
}

// Time of the last mail handed to a mail thread. Atomic only so that concurrent senders are
// well defined; two of them may still both pass the interval test.
std::atomic<sys_time_t> s_last_send_time{0};

int errno_or_minus_one()
{
    return errno != 0 ? errno : -1;
}

std::vector<std::string> recipients_of(const std::string& dest)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= dest.size()) {
        size_t end = dest.find(',', start);
        if (end == std::string::npos)
            end = dest.size();
        size_t b = start;
        size_t e = end;
        while (b < e && std::isspace(static_cast<unsigned char>(dest[b])) != 0)
            ++b;
        while (e > b && std::isspace(static_cast<unsigned char>(dest[e - 1])) != 0)
            --e;
        if (e > b)
            out.push_back(dest.substr(b, e - b));
        start = end + 1;
    }
    return out;
}

} // namespace

namespace Detail {

void set_mail_program(const std::string& path)
{
    mail_program_path().set(path);
}

std::string mail_program()
{
    return mail_program_path().get();
}

} // namespace Detail

std::string Mail::enquote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        // Inside double quotes the shell still expands $ and ` (and a backslash escapes the
        // next byte): each is escaped so the text arrives as written.
        if (c == '\\' || c == '"' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

int Mail::send()
{
    const std::vector<std::string> recipients = recipients_of(m_dest);
    if (recipients.empty())
        return SYS_ERROR_EINVAL;
    for (const auto& r : recipients) {
        // Quoting keeps it one word, but the mail program would still take it as an option
        // (one that names a file to read or a command to run, with some programs).
        if (r.front() == '-') {
            VORN_ERROR("Mail recipient " << r << " begins with '-'; mail not sent");
            return SYS_ERROR_EINVAL;
        }
    }

    std::string cmd = Detail::mail_program() + " -s" + enquote(m_subj);
    for (const auto& r : recipients) {
        // Quoted like the subject: a recipient text is no place for shell syntax.
        cmd += ' ';
        cmd += enquote(r.find('@') == std::string::npos
                           ? r + "@" + Detail::kDefaultMailDomain
                           : r);
    }

    errno = 0;
    FILE* pipe = ::popen(cmd.c_str(), "w");
    if (pipe == nullptr) {
        const int rc = errno_or_minus_one();
        VORN_ERROR("mailx error err: " << rc);
        return rc;
    }
    int rc = 0;
    {
        // A mail program that ends without reading the body (one that is missing, say) must
        // cost an error result, not the process.
        Detail::SigpipeHeld held;
        errno = 0;
        const size_t n =
            m_body.empty() ? 0 : std::fwrite(m_body.data(), 1, m_body.size(), pipe);
        if (n != m_body.size() || std::fflush(pipe) != 0)
            rc = errno_or_minus_one();
        // The C library empties the stream's buffer when a write fails, so the close writes
        // nothing more: the failed write raised the only SIGPIPE there is to take.
        ::pclose(pipe);
        if (rc == EPIPE)
            held.consume();
    }
    return rc;
}

unsigned Logger::mail_thread(void* mail)
{
    std::unique_ptr<Mail> m(static_cast<Mail*>(mail));
    const int rc = m->send();
    if (rc != 0)
        VORN_ERROR("Error sending mail! subject: " << m->m_subj << " e: " << rc);
    return 0;
}

void Logger::send_mail(const std::string& dest, const std::string& subject,
                       const std::string& body, size_t limit_seconds)
{
    const sys_time_t now = std::time(nullptr);
    const sys_time_t last = s_last_send_time.load();
    if (static_cast<uint64_t>(now - last) < limit_seconds) {
        VORN_ERROR("Dropping mail subj: " << subject << " " << body);
        return;
    }
    auto* mail = new (std::nothrow) Mail(dest, subject, body);
    int err = mail == nullptr ? 12 : 0;
    sys_thread_t tid{};
    if (err == 0)
        err = sys_thread_create(&tid, &Logger::mail_thread, mail);
    if (err != 0) {
        VORN_ERROR("Error sending mail! subject: " << subject << " e: " << err);
        delete mail;
    } else {
        sys_thread_detach(tid);
    }
    s_last_send_time.store(now);
}

void Logger::send_mail_sync(const std::string& dest, const std::string& subject,
                            const std::string& body)
{
    mail_thread(new Mail(dest, subject, body));
}

} // namespace vorn
