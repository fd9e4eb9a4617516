// One end of a run on the simulated line and the virtual clock, fresh for
// each test. The fixture's members of the protocol's and the session's
// names call the real functions with the test's run, the way the session
// calls them; where the session would end the process, they throw
// ProgramExit with the exit code instead, so a path that ends the run can
// be run in-process and its exit code checked.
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
#include "session/exit_code.h"
#include "session/run.h"
#include "support/recording_screen.h"
#include "support/scripted_keyboard.h"
#include "support/sim_line.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace qtrak::test {

struct ProgramExit {
    ExitCode code;
};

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

    // Runs `f`; the exit code when it ended the run, else nullopt.
    template <class F>
    std::optional<ExitCode> exit_code_of(F&& f) {
        try {
            f();
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return std::nullopt;
    }

    // The protocol's view of the run, and its line.
    Context ctx() { return prog.context(); }
    Line line() { return Line{*prog.port, prog.clock, prog.release}; }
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
    void release_time_slice() {
        prog.context();  // the release follows the session's /T flags
        prog.release.release();
    }
    long time_slice_releases() const { return prog.release.releases(); }
    int desqview_checks() const { return prog.release.desqview_checks(); }
    bool desqview_present() { return prog.release.desqview_present(); }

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

    // Frames and one file each way, logged as the session logs them.
    void frame_write(const FrameHead& head, const std::uint8_t* block = nullptr);
    bool frame_read_head(FrameHead& head);
    int read_block(std::int16_t n, std::uint16_t crc, std::uint8_t* buffer);
    // 1: another file may follow; 0: none comes.
    int receive_file();
    // 1: the batch goes on; 0: it ends. Throws where the session ends at
    // once (carrier lost or a key in the stream, no end acknowledged).
    int send_file(const std::string& path, const std::string& name);

    // The session's steps; each throws ProgramExit where the run ends.
    void log_transfer(std::int32_t bytes, std::int32_t start_hsec, std::int32_t end_hsec);
    void log_sent_file(const std::string& name);
    [[noreturn]] void end_session();
    [[noreturn]] void receive_mode();
    [[noreturn]] void send_mode(const std::vector<std::string>& args, std::size_t first);
    void send_one_spec(const std::string& spec);
    void send_file_specs(const std::vector<std::string>& args, std::size_t first);
    void send_list_file(const std::vector<std::string>& args, std::size_t index);
    void open_port(std::int16_t driver_type);
    [[noreturn]] void walk_arguments(const std::vector<std::string>& args);
    [[noreturn]] void start_transfer(bool send, const std::vector<std::string>& args,
                                     std::size_t next);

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
};

}  // namespace qtrak::test

namespace qtrak {
// A failed check names the code by its number.
inline void PrintTo(ExitCode code, std::ostream* os) { *os << exit_status(code); }
}  // namespace qtrak
