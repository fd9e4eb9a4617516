/*
 * Sets up a run on simulated parts and passes each fixture call on to the real function of the
 * same or a similar name. The constructor ties the keyboard and the stop signal to the virtual
 * clock and puts a virtual port on the simulated line. Tests then act through prog, whose session
 * state carries over from one call to the next, and the destructor undoes what reaches beyond the
 * fixture.
 */
#include "support/program_fixture.h"

#include "host/exit.h"
#include "host/signals.h"
#include "protocol/receiver.h"
#include "protocol/receiver_state.h"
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
        // The comparison is >= because the clock may step past the exact tick: a signal due at 500
        // is still noted when ticks reads 503. Resetting signal_due_ to -1 makes it fire once for
        // each signal_at.
        if (signal_due_ >= 0 && clock.ticks() >= signal_due_) {
            set_stop_signal(signal_);
            signal_due_ = -1;
        }
    });
    // No test appends to the root's transfer log by accident.
    prog.session.log_path.clear();
    sim_line = std::make_unique<SimLine>(clock);
    // sim_line keeps ownership; port is only a shorthand for tests.
    port = sim_line.get();
    set_current_port(std::make_unique<vline::VirtualPort>(*sim_line));
}

// Neither call takes the run: the restore actions and the stop signal live outside the fixture and
// would otherwise reach the next test.
ProgramTest::~ProgramTest() {
    run_restore_actions();
    clear_stop_signal();
}

int ProgramTest::get_char_timed(int seconds) {
    Line l = line();
    // The qtrak:: prefix picks the free function; without it the name would find this member.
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

// start_ belongs to the fixture, so consecutive calls share it.
bool ProgramTest::receive_file() { return receive_one_file(prog, start_); }

bool ProgramTest::send_file(const std::string& path, const std::string& name) {
    // Both other ends, session_ends and no_list_file, read as false.
    return offer_file(prog, path, name) == BatchEnd::all_offered;
}

void ProgramTest::log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec) {
    qtrak::log_transfer(prog, bytes, start_hsec, end_hsec);
}

void ProgramTest::log_sent_file(const std::string& name) { qtrak::log_sent_file(prog, name); }

ExitCode ProgramTest::end_session() { return qtrak::end_session(prog); }

ExitCode ProgramTest::receive_mode() { return qtrak::receive_mode(prog); }

ExitCode ProgramTest::send_mode(const std::vector<std::string>& args, std::size_t first) {
    return qtrak::send_mode(prog, args, first);
}

BatchEnd ProgramTest::send_one_spec(const std::string& spec) {
    return qtrak::send_one_spec(prog, spec);
}

BatchEnd ProgramTest::send_file_specs(const std::vector<std::string>& args, std::size_t first) {
    return qtrak::send_file_specs(prog, args, first);
}

BatchEnd ProgramTest::send_list_file(const std::vector<std::string>& args, std::size_t index) {
    // index isn't checked and must be below args.size().
    return qtrak::send_list_file(prog, args[index]);
}

bool ProgramTest::open_port(std::int16_t driver_type) {
    const Session& ss = prog.session;
    // Port index and rates come from the session, so a test sets them before this call.
    const PortRequest request{driver_type, ss.port_index, ss.connect_rate, ss.locked_rate};
    prog.attach_port(qtrak::open_port(request, *prog.screen, prog.boards));
    return prog.port != nullptr;
}

ExitCode ProgramTest::walk_arguments(const std::vector<std::string>& args) {
    return qtrak::walk_arguments(prog, args);
}

ExitCode ProgramTest::start_transfer(bool send, const std::vector<std::string>& args,
                                     std::size_t next) {
    return qtrak::start_transfer(prog, send, args, next);
}

}  // namespace qtrak::test
