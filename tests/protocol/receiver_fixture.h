// The receiver on the simulated line: an upload directory of its own, a log
// outside it, and a line that delivers the program's bytes at once (so the
// wire time of a reply is the moment it was sent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "protocol/receiver.h"
#include "virtual_port.h"
#include "support/program_fixture.h"
#include "support/wire.h"
#include "support/pattern.h"

namespace qtrak::test {

// 15 June 1994 13:45:30, the header example of the protocol.
constexpr DosStamp STAMP_1994{7375, 28079};

class ReceiverTest : public ProgramTest {
protected:
    ReceiverTest() {
        std::filesystem::create_directory(upload());
        port->line_rate = 0;
        s().upload_dir = upload() + "/";
        s().log_path = logs.file("qTRAK.LOG");
    }

    // The upload directory sits one level inside `root`, so that a name
    // that climbed out of it would land where a test can see it.
    std::string upload() const { return root.file("up"); }
    std::string up(const std::string& name) const { return upload() + "/" + name; }

    // A file in the upload directory with the given content and stamp.
    void put_file(const std::string& name, const Bytes& content, DosStamp stamp) const {
        root.write("up/" + name, std::string(content.begin(), content.end()));
        File f = File::open_update(up(name));
        ASSERT_TRUE(f.is_open());
        ASSERT_TRUE(f.set_stamp(stamp));
    }
    Bytes read_up(const std::string& name) const {
        const std::string text = root.read("up/" + name);
        return Bytes(text.begin(), text.end());
    }
    static DosStamp stamp_of(const std::string& path) {
        return File::open_read(path).stamp();
    }

    std::vector<WireEvent> sent() const { return parse_wire(port->wire()); }
    std::vector<WireEvent> sent(std::uint16_t type) const { return frames_of_type(sent(), type); }

    // A new line for a second call, as in a later run. The old line stays
    // alive (the clock still ticks it) but is no longer used.
    SimLine* fresh_port() {
        lines_.push_back(std::make_unique<SimLine>(clock));
        port = lines_.back().get();
        port->line_rate = 0;
        set_current_port(std::make_unique<vline::VirtualPort>(*port));
        return port;
    }

    // The header text of a file as the sender prints it.
    static std::string header(const std::string& name, long size, DosStamp stamp = STAMP_1994) {
        return name + " " + std::to_string(size) + " " + std::to_string(stamp.date) + " " +
               std::to_string(stamp.time);
    }
    static Bytes fcb(const std::string& text) { return frame_bytes(FRAME_FCB, 0, text_bytes(text)); }

    static Bytes pattern(std::size_t n, std::uint32_t seed = 1) {
        return lcg_bytes(n, seed * 2654435761u + 12345u);
    }

    TempDir root{};
    TempDir logs{};

private:
    std::vector<std::unique_ptr<SimLine>> lines_;
};

}  // namespace qtrak::test
