#include "support/program_fixture.h"

#include "host/exit.h"
#include "host/signals.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "session/batch.h"
#include "session/end.h"
#include "session/logs.h"
#include "session/modes.h"
#include "session/startup.h"
#include "virtual_port.h"

namespace qtrak::test {

ProgramTest::ProgramTest() {
    prog.screen = &screen;
    prog.keyboard = &keyboard;
    keyboard.set_clock(prog.clock);
    clock.on_tick([this] {
        if (signal_due_ >= 0 && clock.ticks() >= signal_due_) {
            set_stop_signal(signal_);
            signal_due_ = -1;
        }
    });
    // No test appends to the root's transfer log by accident.
    prog.session.log_path.clear();
    sim_line = std::make_unique<SimLine>(clock);
    port = sim_line.get();
    set_current_port(std::make_unique<vline::VirtualPort>(*sim_line));
}

ProgramTest::~ProgramTest() {
    run_restore_actions();
    clear_stop_signal();
}

int ProgramTest::get_char_timed(int seconds) {
    Line l = line();
    return qtrak::get_char_timed(l, seconds);
}

bool ProgramTest::await_input(int seconds) {
    Line l = line();
    return qtrak::await_input(l, seconds);
}

void ProgramTest::frame_write(const FrameHead& head, const std::uint8_t* block) {
    Context c = ctx();
    qtrak::frame_write(c.line, head, block);
}

bool ProgramTest::frame_read_head(FrameHead& head) {
    Context c = ctx();
    return qtrak::frame_read_head(c.line, head);
}

int ProgramTest::read_block(std::int16_t n, std::uint16_t crc, std::uint8_t* buffer) {
    Context c = ctx();
    return qtrak::read_block(c.line, n, crc, buffer);
}

int ProgramTest::receive_file() {
    Context c = ctx();
    const FileOutcome received = qtrak::receive_file(c);
    log_outcome(prog, received, false);
    return another_file_may_follow(received) ? 1 : 0;
}

int ProgramTest::send_file(const std::string& path, const std::string& name) {
    Context c = ctx();
    const FileOutcome sent = qtrak::send_file(c, path, name);
    log_outcome(prog, sent, true);
    if (sent.ending == Ending::line_lost || sent.ending == Ending::key_abort ||
        sent.ending == Ending::signalled || sent.ending == Ending::unacknowledged) {
        end_session();
    }
    return batch_goes_on(sent) ? 1 : 0;
}

void ProgramTest::log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    qtrak::log_transfer(prog, bytes, start_hsec, end_hsec);
}

void ProgramTest::log_sent_file(const std::string& name) { qtrak::log_sent_file(prog, name); }

void ProgramTest::end_session() { throw ProgramExit{qtrak::end_session(prog)}; }

void ProgramTest::receive_mode() { throw ProgramExit{qtrak::receive_mode(prog)}; }

void ProgramTest::send_mode(const std::vector<std::string>& args, std::size_t first) {
    throw ProgramExit{qtrak::send_mode(prog, args, first)};
}

void ProgramTest::send_one_spec(const std::string& spec) {
    if (qtrak::send_one_spec(prog, spec) != BatchEnd::all_offered) end_session();
}

void ProgramTest::send_file_specs(const std::vector<std::string>& args, std::size_t first) {
    if (qtrak::send_file_specs(prog, args, first) != BatchEnd::all_offered) end_session();
}

void ProgramTest::send_list_file(const std::vector<std::string>& args, std::size_t index) {
    switch (qtrak::send_list_file(prog, args[index])) {
    case BatchEnd::all_offered: return;
    case BatchEnd::session_ends: end_session();
    case BatchEnd::no_list_file:
        prog.close_port();
        throw ProgramExit{ExitCode::no_list_file};
    }
}

void ProgramTest::open_port(std::int16_t driver_type) {
    const Session& ss = prog.session;
    const PortRequest request{driver_type, ss.port_index, ss.connect_rate, ss.locked_rate};
    prog.attach_port(qtrak::open_port(request, *prog.screen, prog.boards));
    if (!prog.port) throw ProgramExit{ExitCode::no_port};
}

void ProgramTest::walk_arguments(const std::vector<std::string>& args) {
    throw ProgramExit{qtrak::walk_arguments(prog, args)};
}

void ProgramTest::start_transfer(bool send, const std::vector<std::string>& args,
                                 std::size_t next) {
    throw ProgramExit{qtrak::start_transfer(prog, send, args, next)};
}

}  // namespace qtrak::test
