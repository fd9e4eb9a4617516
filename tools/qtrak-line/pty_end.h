// One end of the simulated line: a pty whose slave a client opens as its serial port.
#pragma once

#include <cstddef>
#include <string>

namespace qline {

struct PtyEnd {
    int master = -1;  // the relay's side, non-blocking
    // The relay's own open slave: without it the master reads EIO while no client
    // has the slave open, and input written for a client that has not opened the
    // slave yet would be lost. It is also how the relay sees the client's unread input.
    int slave = -1;
    std::string path;  // slave device
    std::string link;  // symlink made to path; empty: none
};

// Creates the pty and makes both sides raw before any client can open the slave,
// so nothing is echoed or translated. On failure err says why.
bool open_pty_end(PtyEnd& end, std::string& err);

// Points link at the slave. An existing symlink there is replaced; any other file is
// left alone and is an error.
bool make_link(PtyEnd& end, const std::string& link, std::string& err);

// Bytes the line delivered that the client has not read yet.
size_t unread_input(const PtyEnd& end);

// Bytes the client wrote that the line has not taken up yet.
size_t untaken_output(const PtyEnd& end);

// Carrier loss: closing the master hangs up the slave, so a client blocked in read()
// or poll() wakes with EOF, EIO or POLLHUP, and the slave's device node goes away.
void hang_up(PtyEnd& end);

// Removes the link if it still points at this end's slave.
void remove_link(PtyEnd& end);

}  // namespace qline
