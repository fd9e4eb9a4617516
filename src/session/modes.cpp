#include "session/modes.h"

#include <cstdint>
#include <optional>

#include "host/signals.h"
#include "port/line.h"
#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "protocol/timeouts.h"
#include "session/batch.h"
#include "session/end.h"
#include "session/logs.h"

namespace qtrak {

namespace {

// EOT until the receiver answers ACK, at most MAX_EOT_ATTEMPTS times.
void end_of_batch(Run& run) {
    Context ctx = run.context();
    SerialPort& port = ctx.port();
    bool done = false;
    // A stop ends the exchange: the files are over and nobody is told more.
    for (int attempts = 0; !done && attempts < MAX_EOT_ATTEMPTS && !stop_pending();) {
        put_char(port, EOT);
        ++attempts;
        const std::int32_t deadline = run.clock.now_hsec(EOT_WAIT_HSEC);
        const Clock::Watch watch(run.clock, deadline);
        bool acknowledged = false;
        while (!acknowledged && !run.clock.deadline_passed(deadline) && !stop_pending()) {
            const std::optional<std::uint8_t> ch = port.read_char();
            acknowledged = (ch ? *ch : get_char_timed(ctx.line, 0)) == ACK;
        }
        if (acknowledged || !carrier_present(port)) done = true;
    }
}

}  // namespace

bool receive_one_file(Run& run, StartUp& start) {
    Context ctx = run.context();
    const FileOutcome received = receive_file(ctx, start, run.sender_tags);
    start = received.told_ready ? StartUp::told_ready : StartUp::prime;
    run.sender_tags = received.sender_tags;
    log_outcome(run, received, false);
    report_ending(run, received, false);
    return another_file_may_follow(received) && carrier_present(*run.port);
}

ExitCode receive_mode(Run& run) {
    StartUp start = run.session.quick ? StartUp::say_ready : StartUp::prime;
    while (receive_one_file(run, start)) {
    }
    // The sender's end of batch is answered whatever ended the loop; with
    // the carrier gone there is nobody to answer. Both ACKs in one write: a
    // quick sender ends on the first, and a relay (socat, a board's socket
    // pump) that still held the second for it would fail writing it.
    if (carrier_present(*run.port)) put_twice(*run.port, ACK);
    finish_batch(run);
    return end_session(run);
}

ExitCode send_mode(Run& run, const std::vector<std::string>& args, std::size_t first) {
    SerialPort& port = *run.port;
    flush_rx(port);
    port.clear_tx();
    BatchEnd end = BatchEnd::all_offered;
    if (first < args.size()) {
        end = args[first].starts_with('@') ? send_list_file(run, args[first])
                                           : send_file_specs(run, args, first);
    }
    if (end == BatchEnd::no_list_file) {
        run.close_port();
        return ExitCode::no_list_file;
    }
    if (end == BatchEnd::all_offered) {
        flush_rx(port);
        port.clear_tx();
        end_of_batch(run);
    }
    finish_batch(run);
    return end_session(run);
}

}  // namespace qtrak
