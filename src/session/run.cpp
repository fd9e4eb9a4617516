/*
 * Hands the run's session settings to the protocol and ties the port to the clock and keyboard.
 */
#include "session/run.h"

namespace qtrak {

Context Run::context() {
    // The protocol sees copies: a setting changed in the session later reaches transfer_ and
    // release only through another context() call.
    transfer_.hold_rts_on_write = session.hold_rts_on_write;
    transfer_.keep_partial = session.keep_partial;
    transfer_.upload_dir = session.upload_dir;
    transfer_.quick = session.quick;
    transfer_.connect_rate = session.connect_rate;
    transfer_.existing = session.existing;
    release.int2f = session.release_int2f;
    release.desqview = session.release_desqview;
    return Context{Line{*port, clock, release}, *screen, *keyboard, transfer_, block, names};
}

void Run::attach_port(std::unique_ptr<SerialPort> opened) {
    port = std::move(opened);
    if (port) port->set_waits(&clock, keyboard);
}

void Run::close_port() {
    if (port) {
        port->close_port();
        port.reset();
    }
}

}  // namespace qtrak
