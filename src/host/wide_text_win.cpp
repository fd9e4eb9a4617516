/*
 * Converts names between bytes and UTF-16 and turns Windows error codes into errno values. Both
 * directions call the system twice, first for the length and then to fill a string of that size.
 * Empty input, input longer than INT_MAX and a failed conversion all give an empty string, so a
 * caller cannot tell them apart.
 */
#include "host/wide_text.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace qtrak {

namespace {

std::wstring widen(std::string_view text, UINT code_page, DWORD flags) {
    if (text.empty() || text.size() > INT_MAX) return std::wstring();
    const int size = static_cast<int>(text.size());
    // With an explicit length no terminator is needed or counted, so n is the text alone.
    const int n = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, flags, text.data(), size, out.data(), n);
    return out;
}

}  // namespace

std::wstring wide_path(std::string_view path) {
    // The flag makes invalid UTF-8 fail instead of turning into replacement characters; the empty
    // result then selects the ANSI code page. A lone byte 81h takes that second path.
    std::wstring w = widen(path, CP_UTF8, MB_ERR_INVALID_CHARS);
    if (w.empty()) w = widen(path, CP_ACP, 0);
    return w;
}

std::string utf8_name(std::wstring_view name) {
    if (name.empty() || name.size() > INT_MAX) return std::string();
    const int size = static_cast<int>(name.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, name.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// For use after a failure only: a code not listed, 0 included, becomes EIO.
int errno_from_win(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY: return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        default: return EIO;
    }
}

}  // namespace qtrak
