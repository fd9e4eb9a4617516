// One end of a run on the simulated line and the virtual clock, fresh for
// each test. The fixture's members of the protocol's and the session's
// names call the real functions with the test's run and hand back what
// they return: the exit code where the run ends, how the batch goes on
// where it does not.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "port/board_table.h"
#include "port/line.h"
#include "port/open_port.h"
#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "session/batch.h"
#include "session/exit_code.h"
#include "session/run.h"
#include "support/recording_screen.h"
#include "support/scripted_keyboard.h"
#include "support/sim_line.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace qtrak::test {

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest();
    ~ProgramTest() override;

    Session& s() { return prog.session; }

    // A stop signal becomes pending once the virtual clock reaches `tick`,
    // as the handler would note it; the fixture forgets it at the end.
    void signal_at(std::int64_t tick, int sig) {
        signal_due_ = tick;
        signal_ = sig;
    }
    std::string screen_text() { return screen.text(); }

    // The protocol's view of the run, and its line.
    Context ctx() { return prog.context(); }
    // The release follows the session's /T flags, as in the run's context.
    Line line() { return prog.context().line; }
    SerialPort* current_port() { return prog.port.get(); }
    void set_current_port(std::unique_ptr<SerialPort> opened) { prog.attach_port(std::move(opened)); }

    void close_current_port() { prog.close_port(); }
    int line_fd_in() { return qtrak::line_fd_in(prog.port.get()); }
    int line_fd_out() { return qtrak::line_fd_out(prog.port.get()); }

    // The run's board table and time release.
    BoardTable& board_table() { return prog.boards; }
    void reset_board_table() { prog.boards = builtin_board_table(); }
    bool apply_serial_cfg(const std::string& path) { return qtrak::apply_serial_cfg(prog.boards, path); }
    int board_for_port(int p) { return qtrak::board_for_port(prog.boards, p); }
    bool store_board_entry(int index, const BoardEntry& e) {
        return qtrak::store_board_entry(prog.boards, index, e);
    }
    long time_slice_releases() const { return prog.release.releases(); }

    // The clock and the line's waits.
    std::int32_t now_hsec(std::int32_t n) { return prog.clock.now_hsec(n); }
    bool deadline_passed(std::int32_t deadline) { return prog.clock.deadline_passed(deadline); }
    int get_char_timed(int seconds);
    void pause_hsec(std::int32_t n) { qtrak::pause_hsec(prog.clock, n); }
    bool await_input(int seconds);
    int flush_rx() { return qtrak::flush_rx(*prog.port); }
    int carrier_present() { return qtrak::carrier_present(*prog.port); }
    int rx_empty() { return qtrak::rx_empty(*prog.port); }
    void put_char(int byte) { qtrak::put_char(*prog.port, byte); }
    bool key_waiting() { return qtrak::key_waiting(*prog.keyboard); }
    int read_key() { return qtrak::read_key(*prog.keyboard); }

    // Frames, and one file each way as the session receives and offers it.
    void frame_write(const FrameHead& head, const std::uint8_t* block = nullptr);
    bool frame_read_head(FrameHead& head);
    int read_block(std::int16_t n, std::uint16_t crc, std::uint8_t* buffer);
    // True when another file may follow. Says ready ahead as the session
    // does when the call before has.
    bool receive_file();
    // True when the batch goes on; else the session ends next.
    bool send_file(const std::string& path, const std::string& name);

    // The session's steps.
    void log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec);
    void log_sent_file(const std::string& name);
    ExitCode end_session();
    ExitCode receive_mode();
    ExitCode send_mode(const std::vector<std::string>& args, std::size_t first);
    BatchEnd send_one_spec(const std::string& spec);
    BatchEnd send_file_specs(const std::vector<std::string>& args, std::size_t first);
    BatchEnd send_list_file(const std::vector<std::string>& args, std::size_t index);
    // True when the port opened; it is then the run's port.
    bool open_port(std::int16_t driver_type);
    ExitCode walk_arguments(const std::vector<std::string>& args);
    ExitCode start_transfer(bool send, const std::vector<std::string>& args, std::size_t next);

    VirtualClock clock;
    qtrak::Run prog{clock};
    RecordingScreen screen;
    ScriptedKeyboard keyboard;
    // The simulated line. The run holds only a port on it, so
    // the line outlives the run's close and can be looked at after.
    std::unique_ptr<SimLine> sim_line;
    SimLine* port = nullptr;

private:
    std::int64_t signal_due_ = -1;
    int signal_ = 0;
    StartUp start_ = StartUp::prime;
};

}  // namespace qtrak::test

namespace qtrak {
// A failed check names the code by its number, a batch's end by its name.
inline void PrintTo(ExitCode code, std::ostream* os) { *os << exit_status(code); }
inline void PrintTo(BatchEnd end, std::ostream* os) {
    switch (end) {
    case BatchEnd::all_offered: *os << "all_offered"; break;
    case BatchEnd::session_ends: *os << "session_ends"; break;
    case BatchEnd::no_list_file: *os << "no_list_file"; break;
    }
}
}  // namespace qtrak
