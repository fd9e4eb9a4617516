#include "support/program_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "port/clock.h"
#include "support/forwarding_port.h"

namespace qtrak::test {

void throw_program_exit(int code) { throw ProgramExit{code}; }

ProgramTest::ProgramTest() {
    set_program(&prog);
    set_time_source(&clock);
    set_exit_hook(&throw_program_exit);
    prog.screen = &screen;
    prog.keyboard = &keyboard;
    // No test appends to the root's transfer log by accident.
    prog.session.log_path.clear();
    sim_line = std::make_unique<SimPort>(clock);
    port = sim_line.get();
    set_current_port(std::make_unique<ForwardingPort>(*sim_line));
}

ProgramTest::~ProgramTest() {
    run_restore_actions();
    set_exit_hook(nullptr);
    set_time_source(nullptr);
    set_program(nullptr);
}

TempDir::TempDir(bool enter) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qtrak-test-XXXXXX").string();
    if (char* made = mkdtemp(tmpl.data())) path_ = made;
    if (enter) {
        previous_cwd_ = std::filesystem::current_path().string();
        std::filesystem::current_path(path_);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!previous_cwd_.empty()) std::filesystem::current_path(previous_cwd_, ec);
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool TempDir::exists(const std::string& name) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(file(name), ec));
}

}  // namespace qtrak::test
