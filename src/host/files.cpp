// POSIX backend of the DOS-shaped file services.
#include "host/files.h"

#include "host/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qtrak {

namespace {

// The packed stamp's range: 1980-01-01 00:00:00 to 2107-12-31 23:59:58.
constexpr DosStamp DOS_STAMP_MIN{(0u << 9) | (1u << 5) | 1u, 0u};
constexpr DosStamp DOS_STAMP_MAX{(127u << 9) | (12u << 5) | 31u,
                                 (23u << 11) | (59u << 5) | 29u};

// Plain '*' / '?' matching, iterative with one back-track point so that
// a long name against many '*' stays linear in practice.
bool glob_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || ascii_upper(pattern[p]) == ascii_upper(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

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

}  // namespace

DosStamp dos_stamp_from_unix(std::int64_t unix_seconds) {
    if (unix_seconds < 0) return DOS_STAMP_MIN;  // before 1970, so before 1980
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return DOS_STAMP_MAX;  // year overflow
    const int year = tm.tm_year + 1900;
    if (year < 1980) return DOS_STAMP_MIN;
    if (year > 2107) return DOS_STAMP_MAX;
    DosStamp s;
    s.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) |
                                        tm.tm_mday);
    // A leap second (tm_sec 60) folds into 58: the field holds 0 to 29.
    const int half_sec = std::min(tm.tm_sec, 59) / 2;
    s.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | half_sec);
    return s;
}

std::int64_t unix_from_dos_stamp(DosStamp stamp) {
    // Every field is masked to its bit width, so month 0 or 13, day 0 or
    // hour 31 from the wire stay small and mktime just rolls them over.
    std::tm tm{};
    tm.tm_year = ((stamp.date >> 9) & 0x7f) + 80;
    tm.tm_mon = ((stamp.date >> 5) & 0x0f) - 1;
    tm.tm_mday = stamp.date & 0x1f;
    tm.tm_hour = (stamp.time >> 11) & 0x1f;
    tm.tm_min = (stamp.time >> 5) & 0x3f;
    tm.tm_sec = (stamp.time & 0x1f) * 2;
    tm.tm_isdst = -1;  // the stamp is wall-clock time; let the zone decide
    return static_cast<std::int64_t>(std::mktime(&tm));
}

DosStamp stored_stamp(DosStamp stamp) {
    const std::int64_t t = unix_from_dos_stamp(stamp);
    return t == -1 ? stamp : dos_stamp_from_unix(t);
}

bool dos_wildcard_match(std::string_view pattern, std::string_view name) {
    if (glob_match(pattern, name)) return true;
    // DOS reads "NAME.*" as "any extension, none included", so a name
    // without a dot also matches the pattern without its ".*".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos) {
        return glob_match(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

namespace {

// Where a search looks and what it matches there: the directory (the
// current one when the pattern has none, '\\' read as '/') and the last
// component of the pattern.
struct SearchPlace {
    std::string dir;          // for opendir
    std::string prefix;       // to put before a found name: "" or dir + '/'
    std::string_view name;
};

SearchPlace search_place(std::string_view pattern) {
    SearchPlace place{".", "", pattern};
    const auto sep = std::find_if(pattern.rbegin(), pattern.rend(), is_separator);
    if (sep != pattern.rend()) {
        const auto cut = static_cast<std::size_t>(pattern.rend() - sep);  // after the separator
        place.prefix.assign(pattern.substr(0, cut));
        std::replace(place.prefix.begin(), place.prefix.end(), '\\', '/');
        place.dir = place.prefix;
        place.name = pattern.substr(cut);
    } else if (has_drive(pattern)) {
        // "A:*.ZIP": the host has no drives, a bare drive is the current
        // directory.
        place.name = pattern.substr(2);
    }
    return place;
}

// Every regular file of `dir` whose name `keep` accepts.
template <class Keep>
std::vector<FoundFile> regular_files(const std::string& dir, Keep keep) {
    std::vector<FoundFile> files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return files;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (!keep(name)) continue;
        // stat, not lstat: a link to a regular file is that file.
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        FoundFile f;
        f.name.assign(name);
        f.size = static_cast<std::int64_t>(st.st_size);
        f.stamp = dos_stamp_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec));
        files.push_back(std::move(f));
    }
    ::closedir(d);
    return files;
}

}  // namespace

bool DirSearch::first(std::string_view pattern) {
    index_ = 0;
    const SearchPlace place = search_place(pattern);
    // A name holding '\' cannot be written in a path that splits at '\':
    // the file to send would be looked up again as some other file, so
    // the search does not offer it, as DOS could never have.
    matches_ = regular_files(place.dir, [&](std::string_view name) {
        return name.find('\\') == std::string_view::npos && dos_wildcard_match(place.name, name);
    });

    // Directory order on the host is arbitrary; byte order keeps a batch
    // the same from run to run.
    std::sort(matches_.begin(), matches_.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.name < b.name; });
    return !matches_.empty();
}

namespace {

// A regular file at `prefix` + `name`, as a search finds it.
bool regular_file_at(const std::string& prefix, std::string_view name, FoundFile& found,
                     std::string& host_path) {
    const std::string path = prefix + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    found.name.assign(name);
    found.size = static_cast<std::int64_t>(st.st_size);
    found.stamp = dos_stamp_from_unix(static_cast<std::int64_t>(st.st_mtim.tv_sec));
    host_path = path;
    return true;
}

std::string upper(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool find_named_file(std::string_view path, FoundFile& found, std::string& host_path) {
    const SearchPlace place = search_place(path);
    // The name as given wins over any other case of it, so a regular file
    // of exactly that name ends the look-up without reading the directory
    // (a batch of many files would otherwise read it once per file).
    if (!place.name.empty() && regular_file_at(place.prefix, place.name, found, host_path)) {
        return true;
    }
    bool any = false;
    for (auto& f : regular_files(place.dir, [&](std::string_view name) {
             return equal_ignoring_case(name, place.name);
         })) {
        if (!any || f.name == place.name) {
            found = std::move(f);
            any = true;
            if (found.name == place.name) break;
        }
    }
    if (any) host_path = place.prefix + found.name;
    return any;
}

bool NameIndex::find(std::string_view path, FoundFile& found, std::string& host_path) {
    const SearchPlace place = search_place(path);
    if (!place.name.empty() && regular_file_at(place.prefix, place.name, found, host_path)) {
        return true;
    }
    struct stat dir {};
    if (place.name.empty() || ::stat(place.dir.c_str(), &dir) != 0) {
        valid_ = false;
        return find_named_file(path, found, host_path);
    }
    if (!valid_ || dir_ != place.dir || dev_ != dir.st_dev || ino_ != dir.st_ino ||
        mtime_ns_ != mtime_ns(dir)) {
        // Read again. A change while it is read leaves a newer time than the
        // one kept here, so the next look-up reads it again too.
        names_.clear();
        valid_ = false;
        DIR* d = ::opendir(place.dir.c_str());
        if (d == nullptr) return false;
        while (const dirent* e = ::readdir(d)) names_[upper(e->d_name)].emplace_back(e->d_name);
        ::closedir(d);
        valid_ = true;
        dir_ = place.dir;
        dev_ = dir.st_dev;
        ino_ = dir.st_ino;
        mtime_ns_ = mtime_ns(dir);
    }
    const auto it = names_.find(upper(place.name));
    if (it == names_.end()) return false;
    // The first regular file of them, in directory order, as the search.
    for (const std::string& name : it->second) {
        if (regular_file_at(place.prefix, name, found, host_path)) return true;
    }
    return false;
}

void NameIndex::created(std::string_view path) {
    const SearchPlace place = search_place(path);
    struct stat dir {};
    if (!valid_ || place.dir != dir_ || ::stat(place.dir.c_str(), &dir) != 0 ||
        dev_ != dir.st_dev || ino_ != dir.st_ino) {
        valid_ = false;
        return;
    }
    names_[upper(place.name)].emplace_back(place.name);
    mtime_ns_ = mtime_ns(dir);
}

bool DirSearch::next() {
    if (index_ + 1 >= matches_.size()) return false;
    ++index_;
    return true;
}

File::File(File&& other) noexcept : fd_(other.fd_), error_(other.error_) {
    other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() { close(); }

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

namespace {

// How often, and how far apart, a new file's creator asks for the lock
// that another writer took in the moment after the creation.
constexpr int CREATED_LOCK_TRIES = 20;
constexpr long CREATED_LOCK_PAUSE_NS = 5'000'000;

}  // namespace

File File::create_locked(const std::string& path) {
    File f = create_new(path);
    if (!f.is_open()) return f;
    for (int i = 0;; ++i) {
        if (f.try_lock() != FileLock::busy) return f;
        if (i + 1 == CREATED_LOCK_TRIES) break;
        const timespec pause{0, CREATED_LOCK_PAUSE_NS};
        ::nanosleep(&pause, nullptr);
    }
    f.close();
    f.error_ = EWOULDBLOCK;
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

bool File::set_stamp(DosStamp stamp) { return set_time(unix_from_dos_stamp(stamp)); }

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

}  // namespace qtrak
