/*
 * Sends a console screen's output into a memory file, then reads it back and fails on bytes a
 * plain console must not receive. Captures share one descriptor, so constructing another wipes
 * what the last one wrote. The check ends the screen, so it belongs after the run's last output.
 */
#include "support/console_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace qtrak::fuzz {

namespace {

// One memory file per process, emptied for every run.
int console_file() {
    static const int fd = ::memfd_create("qtrak-fuzz-console", MFD_CLOEXEC);
    if (fd < 0) fail("memfd_create failed");
    return fd;
}

}  // namespace

ConsoleCapture::ConsoleCapture(FuzzTime& time, ConsoleChoice choice)
    : choice_(choice), fd_(console_file()) {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail("cannot empty the console");
    ConsoleMode mode;
    mode.plain = !choice.terminal;
    mode.utf8 = choice.utf8;
    // Ticks are hundredths of a second: 250 of them give 2500 ms. The lambda holds a reference, so
    // the time must outlive the screen.
    mode.now_ms = [&time] { return time.ticks() * 10; };
    screen_ = make_console_screen(fd_, std::move(mode));
}

ConsoleCapture::~ConsoleCapture() = default;

void ConsoleCapture::check() {
    screen_.reset();  // lets out a plain line still waiting
    if (choice_.terminal) return;
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) fail("cannot size the console");
    std::string text(static_cast<std::size_t>(size), '\0');
    if (::pread(fd_, text.data(), text.size(), 0) != size) fail("cannot read the console back");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Newline is the one control byte let through; a tab or carriage return fails.
        const bool control = (b < 0x20 && b != '\n') || b == 0x7F;
        if (control || (!choice_.utf8 && b >= 0x80)) {
            fail("byte %02X at %zu reached a plain console", b, i);
        }
    }
}

}  // namespace qtrak::fuzz
