/*
 * Starts child processes, waits for them within time limits and gathers what they write.
 * start_shell puts a command in its own process group, wait_exit polls for its end and stop_group
 * uses both facts to clear the group away. run_qtrak stands apart: it forks, drains two pipes and
 * reaps its child itself. The waits that take timeout_ms measure it on the steady clock, so a
 * change of the system time doesn't stretch them.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace qtrak::test {

namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention: a child ended by signal 9 gives 128 + 9 = 137.
int status_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

pid_t start_shell(const std::string& command, const std::string& cwd) {
    const pid_t pid = ::fork();
    // Both the parent and a failed fork leave here, the latter with -1; what follows runs in the
    // child alone.
    if (pid != 0) return pid;
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // The child leaves with _exit, so it doesn't flush stdio buffers or run exit handlers copied
    // from the test. 126 means the directory couldn't be entered, 127 that the shell couldn't be
    // started.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
}

int wait_exit(pid_t pid, int timeout_ms) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status_code(status);
        // Also -1 when pid is not a child or was already reaped, so a status can be fetched only
        // once.
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= give_up) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop_group(pid_t pid) {
    // Negating the pid addresses a group: 0 would signal the test's own group, and -1 would turn
    // into process 1.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (wait_exit(pid, 3000) < 0) {
        ::kill(-pid, SIGKILL);
        wait_exit(pid, 3000);
    }
    // Whatever else of the group is left.
    ::kill(-pid, SIGKILL);
}

bool read_until(int fd, std::string& seen, std::size_t& from, const std::string& want,
                int timeout_ms) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches before reading, since an earlier call may have read past its match. With
        // "ab>cd>" in seen and ">" wanted, from goes from 0 to 3, and the next call moves it to 6
        // without touching fd. Searching all the text after from also finds a match split between
        // two reads.
        const std::size_t at = seen.find(want, from);
        if (at != std::string::npos) {
            from = at + want.size();
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file or a read error ends the wait; from stays unchanged, and seen keeps what has
        // arrived.
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
    }
}

bool have_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', from);
        // The last directory has no colon after it and runs to the end of the string: in
        // /usr/bin:/bin the pieces are 0 to 8 and 9 to 13.
        const std::size_t end = colon == std::string::npos ? dirs.size() : colon;
        const std::string dir = dirs.substr(from, end - from);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) return false;
        from = colon + 1;
    }
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The zeroed address leaves the port at 0, which asks the system to choose one; getsockname
    // then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool wait_for_path(const std::string& path, int timeout_ms) {
    const auto give_up = Clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link counts as soon as it exists, whatever it
    // points to.
    while (::lstat(path.c_str(), &st) != 0) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ProgramRun run_qtrak(const std::vector<std::string>& args, std::vector<std::string> env,
                     const std::string& cwd, bool stderr_on_stdout) {
    int out[2];
    int err[2];
    ProgramRun r;
    if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
    env.push_back("TZ=UTC");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(stderr_on_stdout ? out[1] : err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(120);
        std::vector<char*> argv;
        std::string bin = QTRAK_BIN;
        argv.push_back(bin.data());
        // execve wants pointers to writable strings, so args is copied; the copies must stay in
        // place until the call.
        std::vector<std::string> a = args;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are read in one loop because a child blocked on a full pipe would never finish
    // while the test waited on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    std::time_t give_up = std::time(nullptr) + 60;
    int open_pipes = 2;
    while (open_pipes > 0 && std::time(nullptr) < give_up) {
        // Wakes at least once a second to look at the deadline again.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive with data still in the pipe, so it is read like input until read
            // returns no more. poll ignores an entry whose descriptor is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // A pipe still open here means that the deadline passed.
    if (open_pipes > 0) ::kill(pid, SIGKILL);
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = status_code(status);
    return r;
}

}  // namespace qtrak::test
