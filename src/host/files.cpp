// The DOS-shaped file services; what they ask of the host is in
// host/files_host.h, one file per platform.
#include "host/files.h"

#include "host/text.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

#include "host/files_host.h"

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

}  // namespace

DosStamp dos_stamp_from_unix(std::int64_t unix_seconds) {
    if (unix_seconds < 0) return DOS_STAMP_MIN;  // before 1970, so before 1980
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!host_local_time(t, tm)) return DOS_STAMP_MAX;  // year overflow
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
    for_each_name(dir, [&](std::string_view name) {
        if (!keep(name)) return;
        FoundFile f;
        if (!regular_file_in(dir, name, f.size, f.stamp)) return;
        f.name.assign(name);
        files.push_back(std::move(f));
    });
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
    std::string spelled;
    if (!regular_file_stat(prefix + std::string(name), found.size, found.stamp, &spelled)) {
        return false;
    }
    found.name.assign(spelled.empty() ? name : std::string_view(spelled));
    host_path = prefix + found.name;
    return true;
}

std::string upper(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = ascii_upper(c);
    return out;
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
    DirState dir;
    if (place.name.empty() || !dir_state(place.dir, dir)) {
        valid_ = false;
        return find_named_file(path, found, host_path);
    }
    if (!valid_ || dir_ != place.dir || dev_ != dir.dev || ino_ != dir.ino ||
        mtime_ns_ != dir.mtime_ns) {
        // Read again. A change while it is read leaves a newer time than the
        // one kept here, so the next look-up reads it again too.
        names_.clear();
        valid_ = false;
        if (!for_each_name(place.dir, [&](std::string_view name) {
                names_[upper(name)].emplace_back(name);
            })) {
            return false;
        }
        valid_ = true;
        dir_ = place.dir;
        dev_ = dir.dev;
        ino_ = dir.ino;
        mtime_ns_ = dir.mtime_ns;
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
    DirState dir;
    if (!valid_ || place.dir != dir_ || !dir_state(place.dir, dir) || dev_ != dir.dev ||
        ino_ != dir.ino) {
        valid_ = false;
        return;
    }
    names_[upper(place.name)].emplace_back(place.name);
    mtime_ns_ = dir.mtime_ns;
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

namespace {

// How often, and how far apart, a new file's creator asks for the lock
// that another writer took in the moment after the creation.
constexpr int CREATED_LOCK_TRIES = 20;
constexpr std::chrono::milliseconds CREATED_LOCK_PAUSE{5};

}  // namespace

File File::create_locked(const std::string& path) {
    File f = create_new(path);
    if (!f.is_open()) return f;
    for (int i = 0;; ++i) {
        if (f.try_lock() != FileLock::busy) return f;
        if (i + 1 == CREATED_LOCK_TRIES) break;
        std::this_thread::sleep_for(CREATED_LOCK_PAUSE);
    }
    f.close();
    f.error_ = EWOULDBLOCK;
    return f;
}

bool File::set_stamp(DosStamp stamp) { return set_time(unix_from_dos_stamp(stamp)); }

}  // namespace qtrak
