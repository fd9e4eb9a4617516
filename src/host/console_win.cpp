/*
 * Implements the console functions on Windows by turning C runtime descriptors into handles and
 * asking the console API about them. Switching on control sequences changes the console's mode, so
 * that step also registers an action to put the old mode back.
 */
#include "host/console.h"

#include <io.h>
#include <windows.h>

#include <climits>

#include "host/exit.h"
#include "host/signals_win.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Older SDK headers lack this name.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace qtrak {

namespace {

HANDLE handle_of(int fd) {
    // _get_osfhandle() treats a negative descriptor as an invalid parameter, which can end the
    // process.
    if (fd < 0) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    // GetConsoleMode() fails on files and pipes, which makes it the test for a console.
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

void console_write_all(int fd, std::string_view bytes, int /*stall_ms*/) {
    // A console or a pipe takes the bytes or fails; there is no
    // non-blocking write to time out here.
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        // WriteFile() takes a 32-bit count. 150,000 bytes go out as 65,536, 65,536 and 18,928.
        const DWORD chunk = bytes.size() > 65536 ? 65536 : static_cast<DWORD>(bytes.size());
        DWORD put = 0;
        // A write that reports success but moves nothing would otherwise loop forever.
        if (!WriteFile(h, bytes.data(), chunk, &put, nullptr) || put == 0) return;
        bytes.remove_prefix(put);
    }
}

std::int64_t console_monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }

bool console_size(int fd, int& rows, int& columns) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(handle_of(fd), &info)) return false;
    // The window's edges are inclusive: Top 0 and Bottom 24 make 25 rows. This is the visible
    // part, not the whole scroll buffer.
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    return rows > 0;
}

bool console_takes_sequences(int fd) {
    const HANDLE h = handle_of(fd);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    // With the mode already on nothing is changed, so there is nothing to put back.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    // Consoles before Windows 10 refuse the mode: the screen is plain there.
    if (!SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    keep_console_mode(ConsoleSlot::output, h, mode);
    // The handle and old mode are captured by value, because the action outlives this call.
    add_restore_action([h, mode] {
        forget_console_mode(ConsoleSlot::output);
        SetConsoleMode(h, mode);
    });
    return true;
}

bool same_destination(int fd, int other) {
    const HANDLE a = handle_of(fd);
    const HANDLE b = handle_of(other);
    if (a == INVALID_HANDLE_VALUE) return false;
    if (fd == other || a == b) return true;
    if (b == INVALID_HANDLE_VALUE) return false;
    if (is_console(a) && is_console(b)) return true;  // one console per process
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    // Two handles opened separately on one file differ in value but share the volume serial number
    // and file index.
    return GetFileInformationByHandle(a, &ia) && GetFileInformationByHandle(b, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool reaches_path(int fd, const std::string& path) {
    // Only the console's own names lead to it; a COM port never does.
    for (const char* name : {"CON", "CONOUT$", "\\\\.\\CON", "\\\\.\\CONOUT$"}) {
        // Names compare without regard to case. A match still needs `fd` to be a console:
        // redirected output does not reach CON.
        if (_stricmp(path.c_str(), name) == 0) return is_console(handle_of(fd));
    }
    return false;
}

}  // namespace qtrak
