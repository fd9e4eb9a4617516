// A whole program state on the simulated line and the virtual clock, fresh
// for each test. The exit hook throws ProgramExit, so a path that ends the
// session can be run in-process and its exit code checked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "session/exit.h"
#include "session/program.h"
#include "support/recording_screen.h"
#include "support/scripted_keyboard.h"
#include "support/sim_port.h"
#include "support/virtual_clock.h"

namespace qtrak::test {

struct ProgramExit {
    int code;
};

[[noreturn]] void throw_program_exit(int code);

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest();
    ~ProgramTest() override;

    Session& s() { return prog.session; }
    std::string screen_text() { return screen.text(); }

    // Runs `f`; the exit code when it ended the program, else nullopt.
    template <class F>
    std::optional<int> exit_code_of(F&& f) {
        try {
            f();
        } catch (const ProgramExit& e) {
            return e.code;
        }
        return std::nullopt;
    }

    VirtualClock clock;
    Program prog;
    RecordingScreen screen;
    ScriptedKeyboard keyboard;
    // The simulated line. The program holds only a forwarding port to it,
    // so the line outlives the program's close and can be looked at after.
    std::unique_ptr<SimPort> sim_line;
    SimPort* port = nullptr;
};

// A fresh directory for the test, removed with everything in it; the
// working directory moves there while it lives when `enter` is set.
class TempDir {
public:
    explicit TempDir(bool enter = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::string path_;
    std::string previous_cwd_;
};

}  // namespace qtrak::test
