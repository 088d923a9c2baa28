// Child processes: what a child is to be (program, arguments, working directory, environment
// additions, descriptor redirections, a callback run in the child, an optional launch through
// the control-group launcher), starting it, replacing the calling process, and two queries of
// the running process (user name, executable path).
//
// int results follow the runtime library's convention: 0, or an error number (errno, -1 when
// errno was 0); 22 for a bad argument.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn {

using sys_pid_t = pid_t;

class CreateProcessOptions {
public:
    using Args = std::vector<std::string>;
    using EnvMap = std::map<std::string, std::string>;
    // child descriptor -> parent descriptor copied onto it
    using FdDupMap = std::map<int, int>;
    // Runs in the child right after the fork (pid 0). A result other than 0 ends the child with
    // that exit status before anything else happens. The child of a threaded parent holds only
    // the forking thread: the callback must confine itself to async-signal-safe calls.
    using ForkCB = int (*)(sys_pid_t pid, CreateProcessOptions& options);

    class CgroupOptions {
    public:
        CgroupOptions();

        bool cgroup_enabled() const { return m_cgroup_enabled; }
        bool cgroup_sticky_enabled() const { return m_sticky; }
        const std::vector<std::string>& cgroup_controllers_paths() const
        {
            return m_cgroup_controllers_paths;
        }
        const std::string& cgexec_name() const { return m_cgexec_name; }
        const std::string& cgexec_path() const { return m_cgexec_path; }

        CgroupOptions& enable_cgroups();
        CgroupOptions& disable_cgroups();
        CgroupOptions& cgroup_sticky(bool sticky);
        // "controllers:group path", handed to the launcher after "-g".
        CgroupOptions& add_controllers_path(const std::string& path);
        CgroupOptions& assign_controllers_paths(const std::vector<std::string>& paths);

        // The launcher's arguments: "-g" and each entry, "--sticky" when set, then
        // "sh", "-l", "-c" and one command text
        // "[LD_LIBRARY_PATH=<value> ]exec <prg_path> <arg>...". Every word of the text that
        // the shell could split or interpret is single-quoted, so each argument reaches the
        // program exactly as given.
        std::vector<std::string> cgroup_args(const std::string& prg_path, const Args& prg_args,
                                             const EnvMap& env) const;

    private:
        bool m_cgroup_enabled = false;
        std::vector<std::string> m_cgroup_controllers_paths;
        bool m_sticky = false;
        const std::string m_cgexec_name;
        const std::string m_cgexec_path; // "/bin/cgexec"
    };

    CreateProcessOptions() = default;

    // Setters replace (or add to) one field and return the object, so calls chain.
    CreateProcessOptions& name(const std::string& s);
    CreateProcessOptions& path(const std::string& s);
    CreateProcessOptions& cwd(const std::string& s);
    CreateProcessOptions& fork_cb(ForkCB cb);
    CreateProcessOptions& closure(void* p);
    CreateProcessOptions& args(const Args& v);
    CreateProcessOptions& arg(const std::string& s);
    CreateProcessOptions& arg(const std::string& option, const std::string& value);
    // v[0] becomes the path and v[1..] the arguments; an empty v changes nothing.
    CreateProcessOptions& cmdline(const std::vector<std::string>& v);
    CreateProcessOptions& env(const EnvMap& map);
    CreateProcessOptions& env(const std::string& name, const std::string& value);
    // "NAME=value" (split at the first '='), or "NAME" for an empty value.
    CreateProcessOptions& env(const std::string& assignment);
    // Forgets an addition; variables the child inherits are not affected.
    CreateProcessOptions& unsetenv(const std::string& name);
    // The first mapping of a child descriptor stays.
    CreateProcessOptions& fd_dup(int child_fd, int parent_fd);
    void clear_fdmap();

    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }
    const std::string& cwd() const { return m_cwd; }
    const FdDupMap& fd_dup() const { return m_fd_to_dup; }
    const EnvMap& env() const { return m_env; }
    const Args& args() const { return m_args; }
    void* closure() const { return m_closure; }
    const CgroupOptions& cgroup_options() const { return m_cgroup_options; }
    CgroupOptions& cgroup_options() { return m_cgroup_options; }

    // What is executed: the launcher when control groups are enabled, else the program.
    const std::string& execution_name() const;
    const std::string& execution_path() const;
    Args execution_args() const;
    // The fork callback's result, 0 without a callback.
    int on_fork(sys_pid_t pid);

private:
    CgroupOptions m_cgroup_options;
    std::string m_name;
    std::string m_path;
    std::string m_cwd;
    ForkCB m_fork_cb = nullptr;
    void* m_closure = nullptr;
    Args m_args;
    FdDupMap m_fd_to_dup;
    EnvMap m_env;
};

// Forks a child that runs the callback, copies the mapped descriptors, applies the environment
// additions, closes every other descriptor above 2, changes directory and executes the program.
// 0 once forked (pid in *c_pid; the parent neither waits nor learns whether the program
// started: the child's exit status carries an exec error number, 255 for a refused environment
// variable, or the callback's result). 22 without a path (*c_pid untouched) or with a null
// c_pid, both without a fork; the fork error with *c_pid = -1.
int sys_create_process(CreateProcessOptions& p_args, int* c_pid);
// Replaces the calling process by the program (or the launcher), with the current environment;
// returns the exec error only on failure.
int sys_exec(const CreateProcessOptions& p_args);
// Closes every descriptor except those in allowed_to_stay (may be null); -1 when the descriptor
// list cannot be read.
int close_all_files(const std::set<int>* allowed_to_stay);
int close_fd(int fd);
// _exit: no exit handlers, no stream flushing.
[[noreturn]] void sys_exit_no_cleanup(int exit_status);

// Login name of the real user, or "error".
std::string sys_getusername();
// Absolute path of the running executable, or "error".
std::string sys_getexename();

} // namespace vorn
