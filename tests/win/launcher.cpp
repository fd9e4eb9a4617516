// What a Windows board does with an external protocol: it holds the
// caller's socket, makes it inheritable, and starts the protocol with the
// socket's handle on its command line, then waits for its exit code. For
// the end-to-end tests, which connect to a Linux qtrak over loopback TCP.
//
//   qtrak-launcher [--stdio] HOST PORT PROGRAM [ARG...]
//
// Every "%h" in an argument becomes the handle's number (Synchronet's %h,
// WWIV's %H), and QTRAK_COM1 is set to fd:<handle> unless it is set
// already ("fd:%h,telnet" there is filled in too). With --stdio the
// program gets pipes for its standard input and output instead, which the
// launcher joins to the socket, as a board's door bridge does; QTRAK_COM1
// is then "-" unless set. Exit code: the program's, or 100 when the launch
// itself failed.
//
// wine 8 cannot hand a socket to another process (the child's calls on it
// fail with WSAENOTSOCK), so under wine only --stdio carries a transfer;
// the socket handle itself needs a real Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int LAUNCH_FAILED = 100;

struct Relay {
    SOCKET socket;
    HANDLE pipe;
};

// Socket to the program's input; the far end's close closes the pipe, which
// the program reads as a hang-up.
DWORD WINAPI socket_to_pipe(void* arg) {
    auto* r = static_cast<Relay*>(arg);
    char buf[8192];
    for (;;) {
        const int got = recv(r->socket, buf, sizeof buf, 0);
        if (got <= 0) break;
        DWORD put = 0;
        if (!WriteFile(r->pipe, buf, static_cast<DWORD>(got), &put, nullptr)) break;
    }
    CloseHandle(r->pipe);
    return 0;
}

// The program's output to the socket, until the program closes it.
DWORD WINAPI pipe_to_socket(void* arg) {
    auto* r = static_cast<Relay*>(arg);
    char buf[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
        for (DWORD done = 0; done < got;) {
            const int put = send(r->socket, buf + done, static_cast<int>(got - done), 0);
            if (put <= 0) return 0;
            done += static_cast<DWORD>(put);
        }
    }
    shutdown(r->socket, SD_SEND);
    return 0;
}

std::string with_handle(std::string text, const std::string& handle) {
    for (std::size_t at = text.find("%h"); at != std::string::npos; at = text.find("%h", at)) {
        text.replace(at, 2, handle);
        at += handle.size();
    }
    return text;
}

// One argument as CreateProcess's command line wants it quoted.
std::string quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t slashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    const bool stdio = argc > 1 && std::string(argv[1]) == "--stdio";
    if (stdio) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: qtrak-launcher [--stdio] HOST PORT PROGRAM [ARG...]\n");
        return LAUNCH_FAILED;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return LAUNCH_FAILED;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(argv[1], argv[2], &hints, &found) != 0 || found == nullptr) {
        std::fprintf(stderr, "qtrak-launcher: cannot resolve %s:%s\n", argv[1], argv[2]);
        return LAUNCH_FAILED;
    }
    // The board's socket: one made by socket(), as a board's listener hands
    // them out, which a child inherits when asked to.
    SOCKET s = INVALID_SOCKET;
    for (int attempt = 0; attempt < 100 && s == INVALID_SOCKET; ++attempt) {
        s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
            closesocket(s);
            s = INVALID_SOCKET;
            Sleep(100);  // the far end may not listen yet
        }
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        std::fprintf(stderr, "qtrak-launcher: cannot connect to %s:%s\n", argv[1], argv[2]);
        return LAUNCH_FAILED;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const std::string handle = std::to_string(static_cast<unsigned long long>(s));

    char existing[256];
    const DWORD have = GetEnvironmentVariableA("QTRAK_COM1", existing, sizeof existing);
    const std::string com1 = have > 0 && have < sizeof existing ? with_handle(existing, handle)
                             : stdio                            ? "-"
                                                                : "fd:" + handle;
    SetEnvironmentVariableA("QTRAK_COM1", com1.c_str());

    std::string command;
    for (int i = 3; i < argc; ++i) {
        if (!command.empty()) command += ' ';
        command += quoted(with_handle(argv[i], handle));
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    Relay in{s, nullptr};
    Relay out{s, nullptr};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    if (stdio) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(&child_in, &in.pipe, &inherit, 0) ||
            !CreatePipe(&out.pipe, &child_out, &inherit, 0)) {
            return LAUNCH_FAILED;
        }
        // Only the child's ends are inherited.
        SetHandleInformation(in.pipe, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out.pipe, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = child_in;
        start.hStdOutput = child_out;
        start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &start, &child)) {
        std::fprintf(stderr, "qtrak-launcher: cannot start %s (%lu)\n", argv[3], GetLastError());
        return LAUNCH_FAILED;
    }
    HANDLE relays[2] = {nullptr, nullptr};
    if (stdio) {
        CloseHandle(child_in);
        CloseHandle(child_out);
        relays[0] = CreateThread(nullptr, 0, socket_to_pipe, &in, 0, nullptr);
        relays[1] = CreateThread(nullptr, 0, pipe_to_socket, &out, 0, nullptr);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    // What the program wrote last still goes out before the socket closes.
    if (relays[1] != nullptr) WaitForSingleObject(relays[1], 5000);
    DWORD code = LAUNCH_FAILED;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    // The board hangs up when the protocol is done.
    closesocket(s);
    WSACleanup();
    return static_cast<int>(code);
}
