#include "children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace qline {

namespace {

constexpr int EXEC_FAILED = 127;  // as the shell reports a command it cannot run
constexpr const char* PORT_VARIABLE = "QTRAK_COM1";

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child_fail(const char* what) {
    const char* reason = std::strerror(errno);
    const char* parts[] = {"qtrak-line: ", what, ": ", reason, "\n"};
    for (const char* p : parts) {
        ssize_t ignored = write(STDERR_FILENO, p, std::strlen(p));
        (void)ignored;
    }
    _exit(EXEC_FAILED);
}

// Makes `group` the controlling terminal's foreground, if there is one. A
// process outside the foreground may do so only with SIGTTOU ignored.
void hand_terminal_to(pid_t group) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return;
    struct sigaction ignore{};
    struct sigaction old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &old);
    tcsetpgrp(tty, group);
    sigaction(SIGTTOU, &old, nullptr);
    close(tty);
}

}  // namespace

bool spawn_child(Child& child, const EndOptions& end, const std::string& slave_path,
                 std::string& err) {
    // Everything the child needs is built before fork.
    std::string port = std::string(PORT_VARIABLE) + "=" + (end.stdio ? "-" : slave_path);
    std::vector<char*> envp;
    const size_t prefix = std::strlen(PORT_VARIABLE) + 1;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, port.c_str(), prefix) != 0) envp.push_back(*e);
    envp.push_back(port.data());
    envp.push_back(nullptr);
    std::string shell = "sh";
    std::string dash_c = "-c";
    std::string command = end.command;
    char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0) {
        err = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // The console end takes the terminal before anything of it runs, so
        // that its first look at the keyboard is already in the foreground.
        if (end.console) hand_terminal_to(getpgrp());
        // Dispositions and the mask the relay set for itself are not the command's.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE, SIGTTOU}) {
            sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (end.stdio) {
            int fd = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0) child_fail(slave_path.c_str());
            if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0) child_fail("dup2");
            if (fd > STDOUT_FILENO) close(fd);
        }
        execve("/bin/sh", argv, envp.data());
        child_fail("/bin/sh");
    }
    // Also here, so that a signal sent right after fork finds the group.
    setpgid(pid, pid);
    child.pid = pid;
    child.running = true;
    child.console = end.console;
    return true;
}

void signal_child(const Child& child, int sig) {
    if (child.running) kill(-child.pid, sig);
}

void reap_child(Child& child) {
    if (!child.running) return;
    int st = 0;
    pid_t r = waitpid(child.pid, &st, WNOHANG);
    if (r != child.pid) return;
    child.running = false;
    if (child.console) hand_terminal_to(getpgrp());  // the relay's again
    if (WIFEXITED(st)) child.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) child.status = 128 + WTERMSIG(st);
}

}  // namespace qline
