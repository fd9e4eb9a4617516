// The POSIX half of the file services.
#include "host/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files_host.h"

namespace qtrak {

namespace {

// Opens for a read or update and insists on a regular file. O_NONBLOCK
// keeps the open itself from hanging on a FIFO or a line device that took
// the name after the search; it is cleared again once the file is known to
// be regular. O_NOCTTY so that a terminal can never become ours this way.
int open_regular(const std::string& path, int flags, int& error) {
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool host_local_time(std::time_t t, std::tm& tm) { return ::localtime_r(&t, &tm) != nullptr; }

bool for_each_name(const std::string& dir, const std::function<void(std::string_view)>& take) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) take(e->d_name);
    ::closedir(d);
    return true;
}

bool regular_file_stat(const std::string& path, std::int64_t& size, DosStamp& stamp,
                       std::string* /*spelled*/) {
    // stat, not lstat: a link to a regular file is that file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<std::int64_t>(st.st_size);
    stamp = dos_stamp_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec));
    return true;
}

bool regular_file_in(const std::string& dir, std::string_view name, std::int64_t& size,
                     DosStamp& stamp) {
    return regular_file_stat(dir + "/" + std::string(name), size, stamp);
}

bool dir_state(const std::string& dir, DirState& state) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    state.mtime_ns = mtime_ns(st);
    return true;
}

File File::open_read(const std::string& path) {
    File f;
    f.fd_ = open_regular(path, O_RDONLY, f.error_);
    return f;
}

File File::create_new(const std::string& path) {
    File f;
    // O_EXCL refuses any existing name, a dangling symbolic link included,
    // so nothing is ever created at a link's target.
    f.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f.fd_ < 0) f.error_ = errno;
    return f;
}

File File::open_update(const std::string& path) {
    File f;
    f.fd_ = open_regular(path, O_RDWR | O_NOFOLLOW, f.error_);
    return f;
}

FileLock File::try_lock() {
    if (fd_ < 0) return FileLock::none;
    // flock, not fcntl: a POSIX record lock belongs to the process, so two
    // receivers in one process would both hold it. flock's belongs to the
    // open file, and NFS carries it between machines.
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return FileLock::held;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return FileLock::busy;
        error_ = errno;
        return FileLock::none;
    }
}

bool File::is_at(const std::string& path) const {
    struct stat open_st {};
    struct stat path_st {};
    return fd_ >= 0 && ::fstat(fd_, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

DosStamp File::stamp() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
    return dos_stamp_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

bool File::set_time(std::int64_t t) {
    if (fd_ < 0 || t == -1) return false;
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;  // access time stays
    times[1].tv_sec = static_cast<std::time_t>(t);
    times[1].tv_nsec = 0;
    return ::futimens(fd_, times) == 0;
}

std::int64_t File::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

std::int64_t File::seek_end() {
    if (fd_ < 0) return -1;
    return static_cast<std::int64_t>(::lseek(fd_, 0, SEEK_END));
}

bool File::truncate_to(std::int64_t length) {
    if (fd_ < 0 || length < 0) return false;
    return ::ftruncate(fd_, static_cast<off_t>(length)) == 0 &&
           ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) == static_cast<off_t>(length);
}

bool File::unlinked() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

int File::links() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_nlink > 1000 ? 1000 : static_cast<int>(st.st_nlink);
}

std::int64_t File::read_at(std::int64_t offset, std::uint8_t* data, std::size_t n) {
    if (fd_ < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    n = std::min<std::size_t>(n, SSIZE_MAX);
    for (;;) {
        const ssize_t r = ::pread(fd_, data, n, static_cast<off_t>(offset));
        if (r >= 0) return static_cast<std::int64_t>(r);
        if (errno != EINTR) return -1;
    }
}

std::int64_t File::write(const std::uint8_t* data, std::size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < n) {
        const std::size_t chunk = std::min<std::size_t>(n - done, SSIZE_MAX);
        const ssize_t r = ::write(fd_, data + done, chunk);
        if (r < 0) {
            if (errno == EINTR) continue;
            // The caller learns how much landed; the errno stays for it.
            return done > 0 ? static_cast<std::int64_t>(done) : -1;
        }
        if (r == 0) break;  // the disk takes no more and says nothing
        done += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(done);
}

bool File::close() {
    if (fd_ < 0) return false;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool write_text_file(const std::string& path, std::string_view text, TextWrite how, int& err) {
    const int mode = how == TextWrite::append ? O_APPEND : O_TRUNC;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | mode | O_NONBLOCK | O_NOCTTY |
                                            O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        return false;
    }
    // One write, never a second for the rest: with O_APPEND a second write
    // could land after another node's line. A short write means a full
    // disk; the line is then broken anyway.
    ssize_t put = 0;
    do {
        put = ::write(fd, text.data(), text.size());
    } while (put < 0 && errno == EINTR);
    const bool whole = put == static_cast<ssize_t>(text.size());
    const int write_error = put < 0 ? errno : ENOSPC;
    const bool closed = ::close(fd) == 0;
    const int close_error = errno;
    if (!whole) {
        err = write_error;
        return false;
    }
    // EINTR from close leaves the data written.
    if (!closed && close_error != EINTR) {
        err = close_error;
        return false;
    }
    return true;
}

std::string why_not_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 ? std::strerror(errno) : "not a regular file";
}

}  // namespace qtrak
