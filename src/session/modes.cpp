#include "session/modes.h"

#include "port/clock.h"
#include "port/serial_port.h"
#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "protocol/timeouts.h"
#include "session/batch.h"
#include "session/logs.h"

namespace qtrak {

void receive_mode() {
    while (receive_file() == 1 && carrier_present()) {
    }
    // The sender's end of batch is answered whatever ended the loop; with
    // the carrier gone there is nobody to answer.
    for (int i = 0; i < 2; ++i) {
        if (carrier_present()) put_char(ACK);
    }
    end_session();
}

namespace {

// EOT until the receiver answers ACK, at most MAX_EOT_ATTEMPTS times.
void end_of_batch() {
    SerialPort* port = current_port();
    bool done = false;
    for (int attempts = 0; !done && attempts < MAX_EOT_ATTEMPTS;) {
        put_char(EOT);
        ++attempts;
        const std::int32_t deadline = now_hsec(EOT_WAIT_HSEC);
        bool acknowledged = false;
        while (!acknowledged && !deadline_passed(deadline)) {
            int ch = port->read_char();
            if (ch == PORT_RX_EMPTY) ch = get_char_timed(0);
            acknowledged = ch == ACK;
        }
        if (acknowledged || !carrier_present()) done = true;
    }
}

}  // namespace

void send_mode(const std::vector<std::string>& args, std::size_t first) {
    SerialPort* port = current_port();
    flush_rx();
    port->clear_tx();
    if (first < args.size()) {
        if (args[first].starts_with('@')) {
            send_list_file(args, first);
        } else {
            send_file_specs(args, first);
        }
    }
    flush_rx();
    port->clear_tx();
    end_of_batch();
    end_session();
}

}  // namespace qtrak
