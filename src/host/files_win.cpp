// The Windows half of the file services: the wide API on handles, held as
// CRT descriptors so that a File is the same object on every host.
#include "host/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/files_host.h"
#include "host/wide_text.h"

namespace qtrak {

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t EPOCH_TICKS = 116'444'736'000'000'000;
constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;

std::int64_t ticks_of(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
}

std::int64_t unix_of(const FILETIME& t) {
    const std::int64_t ticks = ticks_of(t) - EPOCH_TICKS;
    return ticks >= 0 ? ticks / TICKS_PER_SECOND : -((-ticks + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND);
}

FILETIME filetime_of(std::int64_t unix_seconds) {
    const auto ticks = static_cast<std::uint64_t>(unix_seconds * TICKS_PER_SECOND + EPOCH_TICKS);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return t;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool attributes_regular(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Opens and insists on a regular file on a disk: a device name (COM1, NUL)
// or a pipe is none. `no_link` refuses a symbolic link instead of following it.
int open_regular(const std::string& path, DWORD access, bool no_link, int& error) {
    const std::wstring wide = wide_path(path);
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    const HANDLE h = CreateFileW(wide.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING, flags,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errno_from_win(GetLastError());
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        !attributes_regular(info.dwFileAttributes) ||
        (no_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        error = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EINVAL;
        CloseHandle(h);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h),
                                   (access & GENERIC_WRITE) != 0 ? _O_RDWR | _O_BINARY
                                                                 : _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        error = EMFILE;
        CloseHandle(h);
    }
    return fd;
}

}  // namespace

bool host_local_time(std::time_t t, std::tm& tm) { return localtime_s(&tm, &t) == 0; }

bool for_each_name(const std::string& dir, const std::function<void(std::string_view)>& take) {
    std::string pattern = dir;
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '/';
    pattern += '*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(wide_path(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        take(utf8_name(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

bool regular_file_stat(const std::string& path, std::int64_t& size, DosStamp& stamp,
                       std::string* spelled) {
    // A search for the one name (which cannot hold a wildcard on Windows)
    // also says how the directory spells it.
    const std::wstring wide = wide_path(path);
    if (wide.find_first_of(L"*?") != std::wstring::npos) return false;
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileW(wide.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    if (!attributes_regular(data.dwFileAttributes)) return false;
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                     data.nFileSizeLow);
    stamp = dos_stamp_from_unix(unix_of(data.ftLastWriteTime));
    if (spelled != nullptr) *spelled = utf8_name(data.cFileName);
    return true;
}

bool regular_file_in(const std::string& dir, std::string_view name, std::int64_t& size,
                     DosStamp& stamp) {
    return regular_file_stat(dir + "/" + std::string(name), size, stamp);
}

bool dir_state(const std::string& dir, DirState& state) {
    const HANDLE h = CreateFileW(wide_path(dir).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    state.dev = info.dwVolumeSerialNumber;
    state.ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state.mtime_ns = ticks_of(info.ftLastWriteTime) * 100;
    return true;
}

File File::open_read(const std::string& path) {
    File f;
    f.fd_ = open_regular(path, GENERIC_READ, false, f.error_);
    return f;
}

File File::create_new(const std::string& path) {
    File f;
    // CREATE_NEW refuses any existing name, a symbolic link included.
    // Shared as every open here is, so that another writer gets as far as
    // the lock, as on POSIX, and the lock decides.
    const HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        f.error_ = errno_from_win(GetLastError());
        return f;
    }
    f.fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (f.fd_ < 0) {
        f.error_ = EMFILE;
        CloseHandle(h);
    }
    return f;
}

File File::open_update(const std::string& path) {
    File f;
    f.fd_ = open_regular(path, GENERIC_READ | GENERIC_WRITE, true, f.error_);
    return f;
}

FileLock File::try_lock() {
    if (fd_ < 0) return FileLock::none;
    // The whole of any length, exclusive, not waited for. Held by this open
    // handle: another handle, in this process or another, is refused.
    OVERLAPPED whole{};
    if (LockFileEx(handle_of(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
        return FileLock::held;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return FileLock::busy;
    error_ = errno_from_win(err);
    return FileLock::none;
}

bool File::is_at(const std::string& path) const {
    if (fd_ < 0) return false;
    // Attributes only, so that no sharing mode of ours stands in the way;
    // the name itself, not what a link there leads to.
    const HANDLE named = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                     nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    // wine reports volume 0 for a handle whose file was renamed since it
    // was opened; the index is still the file's.
    const bool same = GetFileInformationByHandle(handle_of(fd_), &a) &&
                      GetFileInformationByHandle(named, &b) &&
                      (a.dwVolumeSerialNumber == b.dwVolumeSerialNumber ||
                       a.dwVolumeSerialNumber == 0) &&
                      a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

DosStamp File::stamp() const {
    FILETIME written{};
    if (fd_ < 0 || !GetFileTime(handle_of(fd_), nullptr, nullptr, &written)) return {};
    return dos_stamp_from_unix(unix_of(written));
}

bool File::set_time(std::int64_t t) {
    if (fd_ < 0 || t == -1) return false;
    const FILETIME written = filetime_of(t);
    return SetFileTime(handle_of(fd_), nullptr, nullptr, &written) != 0;  // access time stays
}

std::int64_t File::size() const {
    LARGE_INTEGER size{};
    if (fd_ < 0 || !GetFileSizeEx(handle_of(fd_), &size)) return -1;
    return size.QuadPart;
}

std::int64_t File::seek_end() {
    LARGE_INTEGER at{};
    if (fd_ < 0 || !SetFilePointerEx(handle_of(fd_), LARGE_INTEGER{}, &at, FILE_END)) return -1;
    return at.QuadPart;
}

bool File::truncate_to(std::int64_t length) {
    if (fd_ < 0 || length < 0) return false;
    LARGE_INTEGER to{};
    to.QuadPart = length;
    const HANDLE h = handle_of(fd_);
    return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

bool File::unlinked() const {
    FILE_STANDARD_INFO info{};
    return fd_ >= 0 &&
           GetFileInformationByHandleEx(handle_of(fd_), FileStandardInfo, &info, sizeof info) &&
           (info.DeletePending || info.NumberOfLinks == 0);
}

int File::links() const {
    FILE_STANDARD_INFO info{};
    if (fd_ < 0 ||
        !GetFileInformationByHandleEx(handle_of(fd_), FileStandardInfo, &info, sizeof info)) {
        return -1;
    }
    return info.NumberOfLinks > 1000 ? 1000 : static_cast<int>(info.NumberOfLinks);
}

std::int64_t File::read_at(std::int64_t offset, std::uint8_t* data, std::size_t n) {
    if (fd_ < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // At the offset given; on a handle opened for plain I/O this also moves
    // its position, which only a file also written through write() would
    // notice, and none is.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(handle_of(fd_), data, want, &got, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) return 0;
        errno = errno_from_win(err);
        return -1;
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t File::write(const std::uint8_t* data, std::size_t n) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < n) {
        const std::size_t left = n - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD put = 0;
        if (!WriteFile(handle_of(fd_), data + done, chunk, &put, nullptr)) {
            errno = errno_from_win(GetLastError());
            return done > 0 ? static_cast<std::int64_t>(done) : -1;
        }
        if (put == 0) break;
        done += put;
    }
    return static_cast<std::int64_t>(done);
}

bool File::close() {
    if (fd_ < 0) return false;
    const int r = _close(fd_);
    fd_ = -1;
    return r == 0;
}

bool remove_file(const std::string& path) {
    if (DeleteFileW(wide_path(path).c_str())) return true;
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

bool write_text_file(const std::string& path, std::string_view text, TextWrite how, int& err) {
    // FILE_APPEND_DATA alone: every write lands at the end of the file,
    // whoever else appends to it.
    const bool append = how == TextWrite::append;
    const HANDLE h = CreateFileW(wide_path(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = errno_from_win(GetLastError());
        return false;
    }
    DWORD put = 0;
    const bool wrote = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) != 0;
    const int write_error = wrote ? ENOSPC : errno_from_win(GetLastError());
    const bool closed = CloseHandle(h) != 0;
    if (!wrote || put != text.size()) {
        err = write_error;
        return false;
    }
    if (!closed) {
        err = EIO;
        return false;
    }
    return true;
}

std::string why_not_regular_file(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide_path(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::strerror(errno_from_win(GetLastError()));
    }
    return "not a regular file";
}

}  // namespace qtrak
