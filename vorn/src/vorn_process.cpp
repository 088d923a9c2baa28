/*
 * Starts programs with fork and execve, optionally through a control-group launcher, and answers a
 * few process queries. sys_create_process first fills a ChildPlan with all the child will need:
 * argv and envp as pointer arrays, the descriptor mapping, the working directory and preformatted
 * log line heads. After the fork, run_child reads only that plan and makes raw system calls:
 * callback, descriptor mapping, closing the rest, chdir and execve. It reports each failure with a
 * single write. CreateProcessOptions gathers settings through chainable setters, and its
 * execution_* methods choose either the program itself or cgexec wrapping a shell command.
 */
#include "vorn_process.h"

#include "vorn_log.h"
#include "vorn_logger_internal.h"
#include "vorn_process_internal.h"
#include "vorn_program_path.h"
#include "vorn_string_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vorn {

namespace {

constexpr int kEinval = 22;

// The launcher path read by every new CgroupOptions; tests replace it through
// Detail::set_cgexec_path.
Detail::ProgramPath& cgexec_program()
{
    static Detail::ProgramPath path("/bin/cgexec");
    return path;
}

// Turns a zero errno into -1, so a failure is never reported as success.
int errno_or_minus_one()
{
    return errno != 0 ? errno : -1;
}

// Bytes a POSIX shell takes literally inside a word, wherever the word stands.
bool shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c == ',' || c == '+' ||
           c == '@' || c == '%' || c == '=';
}

// One shell word that stands for s exactly: unchanged when nothing in it is special (so plain
// command lines read as before), else single-quoted with each quote written as '\''.
std::string shell_word(const std::string& s)
{
    // An empty string is not plain, so it becomes '' and stays one argument instead of vanishing.
    // Example: it's becomes 'it'\''s'.
    bool plain = !s.empty();
    for (char c : s)
        plain = plain && shell_safe(c);
    if (plain)
        return s;
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool env_name_ok(const std::string& name)
{
    // A name that is empty or holds '=' would make an entry whose name part differs from the one
    // asked for.
    return !name.empty() && name.find('=') == std::string::npos;
}

// ---- what the child needs, made before the fork ----
//
// Between fork and exec the child of a threaded parent may only make async-signal-safe calls:
// another thread may have held the allocator's or the logger's lock at the moment of the fork,
// and the child would wait for it forever. Everything that allocates or formats is done here.

// Text assembled on the stack and written with one write(); no allocation, no locale.
class ChildLine {
public:
    // Copies until 1023 bytes are held in total and silently drops the rest.
    ChildLine& add(std::string_view s)
    {
        for (char c : s) {
            if (m_len < sizeof m_buf - 1)
                m_buf[m_len++] = c;
        }
        return *this;
    }
    ChildLine& add(int v)
    {
        char digits[16];
        size_t n = 0;
        // Negating through unsigned keeps INT_MIN representable. Example: -42 gives the digits 2
        // then 4, written back in reverse after the sign as -42.
        unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            add("-");
        while (n > 0)
            add(std::string_view(&digits[--n], 1));
        return *this;
    }
    // A negative descriptor means there is no report stream, so the line is dropped. The write's
    // result is ignored because the child has nowhere else to report.
    void write_to(int fd)
    {
        if (fd < 0)
            return;
        add("\n");
        const ssize_t ignored = ::write(fd, m_buf, m_len);
        (void)ignored;
    }

private:
    char m_buf[1024];
    size_t m_len = 0;
};

const char* error_text(int err)
{
    // A table look-up, safe after fork (strerror may format through the locale).
    const char* s = err > 0 ? strerrordesc_np(err) : nullptr;
    // Zero and negative codes, such as the -1 from errno_or_minus_one, give "Unknown error".
    return s != nullptr ? s : "Unknown error";
}

// argv and envp point into argv_text and envp_text of the same plan, so those texts must not
// change after pointers_to runs. A copied plan would still point at the original's strings.
struct ChildPlan {
    std::string exec_path;
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    std::vector<std::string> envp_text;
    std::vector<char*> envp;
    bool env_ok = true;
    std::vector<std::pair<int, int>> dups; // ascending child descriptor
    std::vector<int> keep;                 // ascending, unique, 0, 1, 2 and the mapped ones
    int report_min_fd = 3;                 // the child's copy of the log descriptor goes above
    unsigned max_fd = 0;                   // limit of the fallback descriptor sweep
    std::string cwd;
    std::string path_for_log;
    // The logger's stream (-1 when ERROR does not pass) and the start of each line the child
    // may write, formatted like the default sink's lines.
    int log_fd = -1;
    std::string line_head;   // "ERROR[<time>] "
    std::string file_name;   // empty while line numbers are off
    std::string thread_text; // "t:0x<id> " while thread ids are on
};

// Ends with nullptr as execve requires. The pointers refer to each string's own storage and stay
// valid while the strings are unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> v;
    v.reserve(texts.size() + 1);
    for (auto& t : texts)
        v.push_back(t.data());
    v.push_back(nullptr);
    return v;
}

// argv[0] is the execution name when one is set, else the execution path. With cgroups on, these
// are the launcher's name and path, and the args are the launcher's arguments.
void prepare_argv(const CreateProcessOptions& o, ChildPlan& plan)
{
    const CreateProcessOptions::Args args = o.execution_args();
    plan.exec_path = o.execution_path();
    plan.argv_text.reserve(args.size() + 1);
    plan.argv_text.push_back(!o.execution_name().empty() ? o.execution_name()
                                                          : o.execution_path());
    plan.argv_text.insert(plan.argv_text.end(), args.begin(), args.end());
    plan.argv = pointers_to(plan.argv_text);
}

// The inherited environment with the additions in place: what setenv(name, value, 1) for each
// addition would have made.
void prepare_env(const CreateProcessOptions& o, ChildPlan& plan)
{
    const auto& adds = o.env();
    // An entry without '=' counts as all name. An inherited entry whose name is among the
    // additions is left out, so the addition replaces it.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name =
            eq != nullptr ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
        if (adds.find(name) == adds.end())
            plan.envp_text.emplace_back(*e);
    }
    for (const auto& [name, value] : adds) {
        // The first bad name stops the additions and marks the plan. The child then exits with -1
        // before exec, which the parent sees as exit status 255.
        if (!env_name_ok(name)) {
            VORN_ERROR("Error when assigning environment variables: " << name << " = " << value);
            plan.env_ok = false;
            break;
        }
        plan.envp_text.push_back(name + "=" + value);
    }
    plan.envp = pointers_to(plan.envp_text);
}

void prepare_fds(const CreateProcessOptions& o, ChildPlan& plan)
{
    // Example: mappings 1 from 7 and 5 from 9 give keep {0,1,2,5} and report_min_fd 6.
    plan.keep = {0, 1, 2};
    for (const auto& [child_fd, parent_fd] : o.fd_dup()) {
        plan.dups.emplace_back(child_fd, parent_fd);
        if (child_fd > 2)
            plan.keep.push_back(child_fd);
        if (child_fd >= plan.report_min_fd)
            plan.report_min_fd = child_fd + 1;
    }
    // The sweep bound is the soft descriptor limit, capped at 65536. 65536 is also used when the
    // limit is infinite or cannot be read.
    rlimit lim{};
    rlim_t n = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur < n)
        n = lim.rlim_cur;
    plan.max_fd = static_cast<unsigned>(n);
}

void prepare_report(ChildPlan& plan)
{
    // With ERROR filtered out, log_fd stays -1 and every child report is dropped.
    if (!Logger::pass_minimum_log_setting_p(VORN_LOG_ERROR))
        return;
    char tt[80];
    // The time is taken once here, so each line of the child carries the moment of preparation
    // rather than of the failure.
    Detail::time_text(tt);
    // The descriptor and the format switches are read together under the logger's lock.
    ScopedLock<pthread_mutex_t> lk(Detail::vorn_logger_lock);
    // The child writes to the logger's own stream, as the direct writers do; a sink of the
    // application's cannot be called there.
    plan.log_fd = Detail::log_fd_locked();
    plan.line_head = std::string("ERROR[") + tt + "] ";
    if (Detail::_log_line_num)
        plan.file_name = get_basename(__FILE__);
    if (Detail::_log_thread_id) {
        char buf[40];
        // The id shown is that of the parent thread that is about to fork.
        std::snprintf(buf, sizeof buf, "t:0x%llx ",
                      static_cast<unsigned long long>(pthread_self()));
        plan.thread_text = buf;
    }
}

// The start of a line of the child, laid out like the default sink's lines.
ChildLine child_line(const ChildPlan& plan, int line)
{
    // Parts missing from the plan add nothing, so with line numbers and thread ids off the head is
    // just "ERROR[<time>] ".
    ChildLine l;
    l.add(plan.line_head);
    if (!plan.file_name.empty())
        l.add(plan.file_name).add(":").add(line).add(" ");
    l.add(plan.thread_text);
    return l;
}

// lo > hi is an empty range. The fallback loop stops at max_fd, so when close_range fails,
// descriptors at or above the limit stay open.
void close_range_or_loop(unsigned lo, unsigned hi, unsigned max_fd)
{
    if (lo > hi)
        return;
    if (::close_range(lo, hi, 0) == 0)
        return;
    // Kernels without close_range: close one by one up to the descriptor limit.
    for (unsigned fd = lo; fd <= hi && fd < max_fd; ++fd)
        ::close(static_cast<int>(fd));
}

// Closes every descriptor but the kept ones and extra; async-signal-safe.
void close_all_but(const std::vector<int>& keep, int extra, unsigned max_fd)
{
    // Walks keep and extra together in ascending order, closing each gap below the next kept
    // descriptor, then everything above the last. Example: keep {0,1,2,5} with extra 7 closes 3 to
    // 4, then 6, then 8 upward.
    unsigned lo = 0;
    size_t i = 0;
    bool extra_done = extra < 0;
    for (;;) {
        int next;
        // A kept value equal to extra is taken first; extra then falls below lo and is skipped, as
        // is a negative value.
        if (i < keep.size() && (extra_done || keep[i] <= extra)) {
            next = keep[i++];
        } else if (!extra_done) {
            next = extra;
            extra_done = true;
        } else {
            break;
        }
        if (next < 0 || static_cast<unsigned>(next) < lo)
            continue;
        if (static_cast<unsigned>(next) > lo)
            close_range_or_loop(lo, static_cast<unsigned>(next) - 1, max_fd);
        lo = static_cast<unsigned>(next) + 1;
    }
    // ~0u as the upper end reaches the highest possible descriptor.
    close_range_or_loop(lo, ~0u, max_fd);
}

[[noreturn]] void run_child(CreateProcessOptions& options, const ChildPlan& plan)
{
    // The callback runs first in the child, with pid 0. A nonzero result ends the child with that
    // status before anything else changes.
    const int r = options.on_fork(0);
    if (r != 0)
        sys_exit_no_cleanup(r);

    // A copy of the log descriptor above every mapped one, so that no redirection replaces it;
    // exec closes it.
    const int report_fd =
        plan.log_fd >= 0 ? ::fcntl(plan.log_fd, F_DUPFD_CLOEXEC, plan.report_min_fd) : -1;

    for (const auto& [child_fd, parent_fd] : plan.dups) {
        // dup2 gives the new descriptor without FD_CLOEXEC, so each mapped descriptor survives
        // exec. A failed mapping is reported and the child carries on.
        if (child_fd != parent_fd) {
            errno = 0;
            if (::dup2(parent_fd, child_fd) < 0) {
                const int e = errno_or_minus_one();
                child_line(plan, __LINE__)
                    .add("dup2 error ")
                    .add(error_text(e))
                    .write_to(report_fd);
            }
        } else {
            // Kept as it is: it must also survive the exec.
            const int flags = ::fcntl(child_fd, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) != 0)
                ::fcntl(child_fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
    }

    // Checked only after the mappings, so a bad environment name ends the child, not the parent.
    if (!plan.env_ok)
        sys_exit_no_cleanup(-1);

    // report_fd is kept as well, so the chdir and exec errors below can still be written; it
    // closes itself at exec.
    close_all_but(plan.keep, report_fd, plan.max_fd);

    // A failed chdir is reported, but exec still goes ahead in the inherited directory.
    if (!plan.cwd.empty()) {
        errno = 0;
        if (::chdir(plan.cwd.c_str()) != 0) {
            const int e = errno_or_minus_one();
            child_line(plan, __LINE__)
                .add("chdir ")
                .add(plan.cwd)
                .add(" err: ")
                .add(e)
                .write_to(report_fd);
        }
    }

    // errno is cleared so that a return from execve always leaves a code, at worst -1.
    errno = 0;
    ::execve(plan.exec_path.c_str(), plan.argv.data(), plan.envp.data());
    const int err = errno_or_minus_one();
    child_line(plan, __LINE__)
        .add("\"")
        .add(plan.path_for_log)
        .add("\" failed to start, err[")
        .add(err)
        .add("] ")
        .add(error_text(err))
        .write_to(report_fd);
    // The child exits with the exec error as its status, without running exit handlers or flushing
    // inherited stdio buffers.
    sys_exit_no_cleanup(err);
}

} // namespace

namespace Detail {

// Takes effect only for CgroupOptions built afterwards, since each one copies the path when it is
// constructed.
void set_cgexec_path(const std::string& path)
{
    cgexec_program().set(path);
}

std::string cgexec_path()
{
    return cgexec_program().get();
}

} // namespace Detail

// ---- CgroupOptions ----

CreateProcessOptions::CgroupOptions::CgroupOptions()
    : m_cgexec_name("cgexec"), m_cgexec_path(Detail::cgexec_path())
{
}

CreateProcessOptions::CgroupOptions& CreateProcessOptions::CgroupOptions::enable_cgroups()
{
    m_cgroup_enabled = true;
    return *this;
}

CreateProcessOptions::CgroupOptions& CreateProcessOptions::CgroupOptions::disable_cgroups()
{
    m_cgroup_enabled = false;
    return *this;
}

CreateProcessOptions::CgroupOptions& CreateProcessOptions::CgroupOptions::cgroup_sticky(bool sticky)
{
    m_sticky = sticky;
    return *this;
}

CreateProcessOptions::CgroupOptions&
CreateProcessOptions::CgroupOptions::add_controllers_path(const std::string& path)
{
    m_cgroup_controllers_paths.push_back(path);
    return *this;
}

CreateProcessOptions::CgroupOptions&
CreateProcessOptions::CgroupOptions::assign_controllers_paths(const std::vector<std::string>& paths)
{
    m_cgroup_controllers_paths = paths;
    return *this;
}

// Builds cgexec's arguments: -g with each controller path, then --sticky when set, then sh -l -c
// and one command text whose words are shell-quoted. Example: path cpu:/g, program /bin/t, arg "a
// b" and LD_LIBRARY_PATH=/opt/l give -g cpu:/g sh -l -c "LD_LIBRARY_PATH=/opt/l exec /bin/t 'a
// b'".
std::vector<std::string> CreateProcessOptions::CgroupOptions::cgroup_args(
    const std::string& prg_path, const Args& prg_args, const EnvMap& env) const
{
    std::vector<std::string> out;
    for (const auto& p : m_cgroup_controllers_paths) {
        out.emplace_back("-g");
        out.push_back(p);
    }
    if (m_sticky)
        out.emplace_back("--sticky");
    out.emplace_back("sh");
    out.emplace_back("-l");
    out.emplace_back("-c");
    std::string text;
    // Only LD_LIBRARY_PATH is repeated inside the command text; other variables reach the shell
    // through the environment alone.
    const auto ld = env.find("LD_LIBRARY_PATH");
    if (ld != env.end())
        text += "LD_LIBRARY_PATH=" + shell_word(ld->second) + " ";
    // exec makes the shell replace itself with the program.
    text += "exec " + shell_word(prg_path);
    for (const auto& a : prg_args)
        text += " " + shell_word(a);
    out.push_back(std::move(text));
    return out;
}

// ---- CreateProcessOptions ----

CreateProcessOptions& CreateProcessOptions::name(const std::string& s)
{
    m_name = s;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::path(const std::string& s)
{
    m_path = s;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::cwd(const std::string& s)
{
    m_cwd = s;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::fork_cb(ForkCB cb)
{
    m_fork_cb = cb;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::closure(void* p)
{
    m_closure = p;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::args(const Args& v)
{
    m_args = v;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::arg(const std::string& s)
{
    m_args.push_back(s);
    return *this;
}

CreateProcessOptions& CreateProcessOptions::arg(const std::string& option, const std::string& value)
{
    m_args.push_back(option);
    m_args.push_back(value);
    return *this;
}

// An empty vector leaves path and args as they were. Otherwise the first element becomes the path
// and the rest replace the args.
CreateProcessOptions& CreateProcessOptions::cmdline(const std::vector<std::string>& v)
{
    if (v.empty())
        return *this;
    m_path = v[0];
    m_args.assign(v.begin() + 1, v.end());
    return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const EnvMap& map)
{
    m_env = map;
    return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const std::string& name, const std::string& value)
{
    m_env[name] = value;
    return *this;
}

// Text without '=' sets the whole text as a name with an empty value. Only the first '=' splits,
// so a=b=c sets a to b=c.
CreateProcessOptions& CreateProcessOptions::env(const std::string& assignment)
{
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos)
        return env(assignment, std::string());
    return env(assignment.substr(0, eq), assignment.substr(eq + 1));
}

CreateProcessOptions& CreateProcessOptions::unsetenv(const std::string& name)
{
    m_env.erase(name);
    return *this;
}

CreateProcessOptions& CreateProcessOptions::fd_dup(int child_fd, int parent_fd)
{
    m_fd_to_dup.emplace(child_fd, parent_fd);
    return *this;
}

void CreateProcessOptions::clear_fdmap()
{
    m_fd_to_dup.clear();
}

// m_name serves as argv[0] only without cgroups. An empty result makes prepare_argv fall back to
// the path.
const std::string& CreateProcessOptions::execution_name() const
{
    return m_cgroup_options.cgroup_enabled() ? m_cgroup_options.cgexec_name() : m_name;
}

const std::string& CreateProcessOptions::execution_path() const
{
    return m_cgroup_options.cgroup_enabled() ? m_cgroup_options.cgexec_path() : m_path;
}

// Returns a copy. With cgroups on, the program and its args are folded into the launcher's command
// text.
CreateProcessOptions::Args CreateProcessOptions::execution_args() const
{
    if (m_cgroup_options.cgroup_enabled())
        return m_cgroup_options.cgroup_args(m_path, m_args, m_env);
    return m_args;
}

// run_child calls this in the child with pid 0; without a callback the child goes on.
int CreateProcessOptions::on_fork(sys_pid_t pid)
{
    return m_fork_cb != nullptr ? m_fork_cb(pid, *this) : 0;
}

// ---- functions ----

int sys_create_process(CreateProcessOptions& p_args, int* c_pid)
{
    // Only the program's own path is checked, even with cgroups on, when the launcher's path is
    // the one executed.
    if (p_args.path().empty()) {
        VORN_ERROR("no path given for create process");
        return kEinval;
    }
    // Checked before the fork: both processes would write the child's id through it.
    if (c_pid == nullptr) {
        VORN_ERROR("no place for the child's process id given for create process \"" << p_args.path() << "\"");
        return kEinval;
    }

    // All allocation, formatting and locking happen before the fork; after it, the child only
    // reads the plan.
    ChildPlan plan;
    prepare_argv(p_args, plan);
    prepare_env(p_args, plan);
    prepare_fds(p_args, plan);
    plan.cwd = p_args.cwd();
    plan.path_for_log = p_args.path();
    prepare_report(plan);

    errno = 0;
    const pid_t pid = ::fork();
    *c_pid = pid;
    // run_child never returns: the child either execs or exits.
    if (pid == 0)
        run_child(p_args, plan);
    // On failure *c_pid holds the -1 that fork returned.
    if (pid > 0)
        return 0;
    const int rc = errno_or_minus_one();
    VORN_ERROR("fork \"" << p_args.path() << "\" failed, err: " << rc);
    return rc;
}

// Replaces the calling process and passes the current environment as it is. The options'
// environment, descriptor mapping, working directory and callback are not applied. Returns only
// when execve fails, with its error.
int sys_exec(const CreateProcessOptions& p_args)
{
    ChildPlan plan;
    prepare_argv(p_args, plan);
    errno = 0;
    ::execve(plan.exec_path.c_str(), plan.argv.data(), environ);
    const int err = errno_or_minus_one();
    VORN_ERROR("\"" << p_args.path() << "\" failed to start, err[" << err << "] "
                    << std::strerror(err));
    return err;
}

// Collects the descriptors listed in /proc/self/fd and closes them only after the listing ends, so
// closing cannot disturb the directory walk. The listing's own descriptor is skipped and closed by
// closedir. Returns -1 if the directory cannot be opened or read, with nothing closed in the read
// case. Errors from close are ignored.
int close_all_files(const std::set<int>* allowed_to_stay)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const int own = ::dirfd(dir);
    std::vector<int> to_close;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                ::closedir(dir);
                return -1;
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const int fd = static_cast<int>(std::strtol(e->d_name, nullptr, 10));
        if (fd == own || (allowed_to_stay != nullptr && allowed_to_stay->count(fd) != 0))
            continue;
        to_close.push_back(fd);
    }
    for (int fd : to_close)
        close_fd(fd);
    ::closedir(dir);
    return 0;
}

// Returns 0, or errno (-1 if unset) when close fails.
int close_fd(int fd)
{
    errno = 0;
    if (::close(fd) != 0)
        return errno_or_minus_one();
    return 0;
}

void sys_exit_no_cleanup(int exit_status)
{
    ::_exit(exit_status);
}

std::string sys_getusername()
{
    const uid_t uid = ::getuid();
    passwd pw{};
    passwd* found = nullptr;
    char buf[1024];
    // The 1024-byte buffer holds the record's strings. A failed call, or a user with no entry, is
    // logged and gives the text "error".
    const int rc = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found);
    if (rc == 0 && found != nullptr)
        return found->pw_name;
    VORN_ERROR("sys_getusername() e:" << rc << " uid: " << uid);
    return "error";
}

std::string sys_getexename()
{
    char buf[512];
    errno = 0;
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n > 0)
        return std::string(buf, static_cast<size_t>(n));
    VORN_ERROR("sys_getexename() e:" << errno_or_minus_one());
    return "error";
}

} // namespace vorn
