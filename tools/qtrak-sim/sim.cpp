#include "sim.h"


#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

#include "host/files.h"
#include "protocol/frame.h"
#include "protocol/timeouts.h"
#include "session/modes.h"
#include "session/run.h"
#include "world.h"

namespace qtrak::sim {

namespace fs = std::filesystem;

namespace {

constexpr std::int32_t RATES[] = {2400, 9600, 19200, 38400, 57600, 115200};
// 1 March 2024, 12:00 UTC: a source stamp well inside the DOS range.
constexpr std::uint32_t BASE_STAMP = 1709294400u;

std::vector<std::uint8_t> bytes_of(Rng& rng, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
    return out;
}

std::size_t draw_size(Rng& rng, std::int32_t rate) {
    // Smaller batches on slow lines keep every seed quick.
    const std::size_t blocks = rate <= 9600 ? 2 : 4;
    switch (rng.below(6)) {
    case 0: return 0;
    case 1: return BLOCK_SIZE * (1 + rng.below(blocks));       // exact multiples
    case 2: return 1 + rng.below(200);                          // a short one
    default: return rng.below(BLOCK_SIZE * blocks + 1);         // odd sizes
    }
}

Faults draw_faults(Rng& rng, bool main_direction) {
    Faults f;
    if (rng.chance(0.4)) f.bit_error_rate = main_direction ? 1e-6 * static_cast<double>(1 + rng.below(30)) : 1e-6;
    if (rng.chance(0.2)) {
        f.burst_rate = 1e-5 * static_cast<double>(1 + rng.below(5));
        f.burst_length = 1 + static_cast<int>(rng.below(40));
    }
    if (rng.chance(0.2)) f.drop_rate = 1e-5 * static_cast<double>(1 + rng.below(5));
    if (rng.chance(0.2)) f.insert_rate = 1e-5 * static_cast<double>(1 + rng.below(5));
    if (rng.chance(0.15)) {
        f.stall_rate = 2e-5;
        f.stall_hsec = 50 + static_cast<int>(rng.below(1500));
    }
    return f;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                std::uint32_t stamp) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    File::open_update(path).set_time(stamp);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

DosStamp stamp_of(const std::string& path) { return File::open_read(path).stamp(); }

// The names of the transfer log's lines ("R name bytes Bytes at cps CPS").
std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> names;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string direction, name;
        if (words >> direction >> name) names.push_back(name);
    }
    return names;
}

struct Ends {
    int sender_exit = -1;
    int receiver_exit = -1;
    std::string sender_screen, receiver_screen;
    std::int64_t elapsed = 0;
    bool ended = true;      // both ends finished
    bool in_bound = true;   // within the virtual-time bound
    long faults = 0;
    bool hung_up = false;
};

// The longest a run may take in virtual time: every file's time-outs in a
// row, and its bytes many times over for recovery.
std::int64_t time_bound(const Scenario& s, const LineSetup& line) {
    std::int64_t bound = 3 * START_WINDOW_HSEC + MAX_EOT_ATTEMPTS * EOT_WAIT_HSEC +
                         DRAIN_STALL_HSEC + CLOSE_PAUSE_HSEC + PRIMING_WINDOW_HSEC;
    const std::int64_t per_byte_hsec_x1000 = 1'000'000 / (line.bit_rate / 10);  // hsec per 1000 bytes
    for (const FileSetup& f : s.files) {
        bound += START_WINDOW_HSEC + MAX_HEADER_ATTEMPTS * (DRAIN_STALL_HSEC / 10 + 2000) +
                 FINAL_WAIT_HSEC + 20 * AFTER_RECOVERY_HSEC;
        bound += 40 * static_cast<std::int64_t>(f.content.size()) * per_byte_hsec_x1000 / 1000;
    }
    return bound;
}

Ends run_once(const Scenario& s, const LineSetup& line, const std::string& dir, bool faults_on,
              std::ostream* trace) {
    Ends ends;
    LineSetup setup = line;
    if (!faults_on) {
        setup.ab = Faults{};
        setup.ba = Faults{};
        setup.hangup_at_byte = -1;
    }
    World world(setup, s.seed, trace);
    if (faults_on) {
        world.set_key_time(0, s.sender_esc_at);
        world.set_key_time(1, s.receiver_esc_at);
    }
    SimTime time_a(world, 0), time_b(world, 1);
    SimScreen screen_a, screen_b;
    SimKeyboard keys_a(world, faults_on ? s.sender_esc_at : -1);
    SimKeyboard keys_b(world, faults_on ? s.receiver_esc_at : -1);
    const std::string sender_spec = dir + "/send/*";

    auto end_a = [&] {
        Run run(time_a);
        world.set_clock(0, &run.clock);
        run.screen = &screen_a;
        run.keyboard = &keys_a;
        run.session.connect_rate = setup.bit_rate;
        run.session.port_index = 0;
        run.session.log_path = dir + "/send.log";
        run.session.quick = s.sender_quick;
        run.session.all_completed = s.all_completed;
        run.session.tran_log_path = dir + "/TRAN1.Log";
        run.attach_port(std::make_unique<SimPort>(world, 0, world.dir(0), world.dir(1)));
        const std::vector<std::string> args = {"qtrak", "/S", sender_spec};
        ends.sender_exit = exit_status(send_mode(run, args, 2));
        world.set_clock(0, nullptr);
    };
    auto end_b = [&] {
        Run run(time_b);
        world.set_clock(1, &run.clock);
        run.screen = &screen_b;
        run.keyboard = &keys_b;
        run.session.connect_rate = setup.bit_rate;
        run.session.port_index = 0;
        run.session.log_path = dir + "/recv.log";
        run.session.upload_dir = dir + "/recv/";
        if (s.overwrite) run.session.existing = ExistingFile::overwrite;
        run.session.keep_partial = s.keep_partial;
        run.session.quick = s.receiver_quick;
        run.session.all_completed = s.all_completed;
        run.attach_port(std::make_unique<SimPort>(world, 1, world.dir(1), world.dir(0)));
        ends.receiver_exit = exit_status(receive_mode(run));
        world.set_clock(1, nullptr);
    };
    const std::int64_t bound = time_bound(s, setup);
    ends.ended = world.run(end_a, end_b, bound, 3 * DRAIN_STALL_HSEC);
    ends.in_bound = !world.limit_reached();
    ends.elapsed = world.now();
    ends.faults = world.faults();
    ends.hung_up = !world.carrier();
    ends.sender_screen = screen_a.text();
    ends.receiver_screen = screen_b.text();
    return ends;
}

// What the receiving side held before the run, by name.
std::map<std::string, std::vector<std::uint8_t>> seed_receiver(const Scenario& s,
                                                               const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> held;
    Rng rng(s.seed ^ 0x77);
    for (const FileSetup& f : s.files) {
        if (f.local_name.empty()) continue;
        const std::string path = dir + "/recv/" + f.local_name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t stamp = f.stamp_unix;
        switch (f.held) {
        case Held::none: continue;
        case Held::shorter_same_stamp:
            bytes.assign(f.content.begin(), f.content.begin() + static_cast<std::ptrdiff_t>(f.held_length));
            break;
        case Held::complete_same_stamp: bytes = f.content; break;
        case Held::other_stamp:
            bytes = bytes_of(rng, f.content.size() / 2 + 1);
            stamp = f.stamp_unix - 86400;
            break;
        }
        write_file(path, bytes, stamp);
        held[f.local_name] = bytes;
    }
    return held;
}

// Whether `got` (the whole file, or a prefix of whole blocks) differs from
// `want` only in blocks, at the sender's block boundaries, whose CRC-16 is
// the same as the sender's.
bool crc_collision(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    if (got.size() > want.size()) return false;
    for (std::size_t at = 0; at < got.size(); at += BLOCK_SIZE) {
        const std::size_t n = std::min<std::size_t>(BLOCK_SIZE, got.size() - at);
        if (n != std::min<std::size_t>(BLOCK_SIZE, want.size() - at)) return false;
        if (std::equal(got.begin() + static_cast<std::ptrdiff_t>(at),
                       got.begin() + static_cast<std::ptrdiff_t>(at + n),
                       want.begin() + static_cast<std::ptrdiff_t>(at))) {
            continue;
        }
        if (crc16(got.data() + at, static_cast<std::uint16_t>(n)) !=
            crc16(want.data() + at, static_cast<std::uint16_t>(n))) {
            return false;
        }
    }
    return true;
}

class Checker {
public:
    Checker(const Scenario& s, const std::string& dir, RunReport& report)
        : s_(s), dir_(dir), report_(report) {}

    void fail(const std::string& what) {
        report_.passed = false;
        report_.failures.push_back(what);
    }

    void check(const Ends& ends, const std::map<std::string, std::vector<std::uint8_t>>& held,
               const char* run_name, bool must_complete) {
        const std::string tag = std::string(run_name) + ": ";
        if (!ends.ended) fail(tag + "an end never finished");
        if (!ends.in_bound) fail(tag + "the run outlasted its bound of virtual time");

        const std::vector<std::string> received = logged(dir_ + "/recv.log");
        const std::vector<std::string> sent = logged(dir_ + "/send.log");
        const std::set<std::string> received_now(received.begin() + static_cast<std::ptrdiff_t>(received_before_),
                                                 received.end());
        const std::set<std::string> sent_now(sent.begin() + static_cast<std::ptrdiff_t>(sent_before_), sent.end());
        received_before_ = received.size();
        sent_before_ = sent.size();

        // Exit codes agree with the logs; with /A a file that did not
        // complete makes it 1 even when others did.
        const auto exit_agrees = [&](int code, bool none_logged) {
            return s_.all_completed ? code == 1 || !none_logged : code == (none_logged ? 1 : 0);
        };
        if (!exit_agrees(ends.receiver_exit, received_now.empty())) {
            fail(tag + "receiver exit " + std::to_string(ends.receiver_exit) + " with " +
                 std::to_string(received_now.size()) + " files logged");
        }
        if (!exit_agrees(ends.sender_exit, sent_now.empty())) {
            fail(tag + "sender exit " + std::to_string(ends.sender_exit) + " with " +
                 std::to_string(sent_now.size()) + " files logged");
        }

        std::map<std::string, const FileSetup*> by_name;
        for (const FileSetup& f : s_.files) {
            if (!f.local_name.empty()) by_name[f.local_name] = &f;
        }
        std::map<std::string, std::string> announced;  // sent name to local name
        for (const FileSetup& f : s_.files) {
            std::string a = f.name.substr(f.name.find_last_of("/\\") == std::string::npos
                                              ? 0
                                              : f.name.find_last_of("/\\") + 1);
            for (char& c : a) {
                if (c == ' ') c = '_';
            }
            announced[a] = f.local_name;
        }
        for (const std::string& name : sent_now) {
            auto it = announced.find(name);
            if (it == announced.end() || it->second.empty() ||
                received_now.count(dir_ + "/recv/" + it->second) == 0) {
                fail(tag + "sender logged " + name + " complete, the receiver did not");
            }
        }
        for (const std::string& path : received_now) {
            const std::string name = fs::path(path).filename().string();
            auto it = by_name.find(name);
            if (it == by_name.end()) {
                fail(tag + "logged a file nobody sent: " + path);
                continue;
            }
            const std::vector<std::uint8_t> got = read_file(path);
            if (got != it->second->content) {
                if (crc_collision(got, it->second->content)) {
                    ++report_.crc_collisions;
                    continue;
                }
                fail(tag + "logged complete but differs: " + name);
            }
            if (stamp_of(path) != dos_stamp_from_unix(it->second->stamp_unix)) {
                fail(tag + "logged complete without the sender's stamp: " + name);
            }
        }

        // Every file in the upload directory is a source's prefix carrying
        // its stamp, or a copy held before and left alone; nothing else.
        std::set<std::string> seen;
        for (const auto& entry : fs::directory_iterator(dir_ + "/recv")) {
            const std::string name = entry.path().filename().string();
            seen.insert(name);
            auto it = by_name.find(name);
            if (it == by_name.end() || !entry.is_regular_file() || entry.is_symlink()) {
                fail(tag + "unexpected entry in the upload directory: " + name);
                continue;
            }
            const FileSetup& f = *it->second;
            const std::vector<std::uint8_t> bytes = read_file(entry.path().string());
            auto h = held.find(name);
            if (h != held.end() && bytes == h->second &&
                (f.held == Held::other_stamp || f.held == Held::complete_same_stamp)) {
                continue;  // skipped, as it must be
            }
            // Unless /EO asks for it to be written over.
            if (f.held == Held::other_stamp && !s_.overwrite) {
                fail(tag + "a copy with another stamp was changed: " + name);
                continue;
            }
            const bool prefix = bytes.size() <= f.content.size() &&
                                std::equal(bytes.begin(), bytes.end(), f.content.begin());
            if (!prefix && crc_collision(bytes, f.content)) {
                if (bytes.size() < f.content.size()) ++report_.crc_collisions;  // else counted above
                continue;
            }
            if (!prefix) {
                fail(tag + "not a prefix of its source: " + name);
                continue;
            }
            if (stamp_of(entry.path().string()) != dos_stamp_from_unix(f.stamp_unix)) {
                fail(tag + "partial file without the sender's stamp: " + name);
            }
            if (must_complete && bytes.size() != f.content.size()) {
                fail(tag + "still incomplete after a clean run: " + name);
            }
        }
        for (const FileSetup& f : s_.files) {
            if (f.local_name.empty() || seen.count(f.local_name)) continue;
            // A copy held before may only go under /K; after a clean run
            // every file is there.
            if (must_complete) fail(tag + "missing after a clean run: " + f.local_name);
            if (held.count(f.local_name) && s_.keep_partial) {
                fail(tag + "a held copy vanished: " + f.local_name);
            }
        }

        // Nothing outside the upload directory.
        const std::set<std::string> allowed = {"send", "recv", "send.log", "recv.log", "TRAN1.Log"};
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (allowed.count(name) == 0) fail(tag + "written outside the upload directory: " + name);
        }
        std::size_t sources = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ + "/send")) ++sources;
        if (sources != s_.files.size()) fail(tag + "the send directory changed");
    }

private:
    const Scenario& s_;
    std::string dir_;
    RunReport& report_;
    std::size_t received_before_ = 0;
    std::size_t sent_before_ = 0;
};

}  // namespace

Scenario draw_scenario(std::uint64_t seed) {
    Scenario s;
    s.seed = seed;
    Rng rng(seed);
    LineSetup& line = s.line;
    line.bit_rate = RATES[rng.below(std::size(RATES))];
    line.latency_hsec = static_cast<int>(rng.below(4) == 0 ? rng.below(30) : rng.below(3));
    // A tty flushes everything; a pty or a socket keeps what it holds.
    line.kernel_queue = rng.chance(0.5) ? 0 : static_cast<std::int32_t>(rng.below(8192));

    const std::size_t count = 1 + rng.below(4);
    for (std::size_t i = 0; i < count; ++i) {
        FileSetup f;
        const std::string plain = "F" + std::to_string(i) + (rng.chance(0.5) ? ".ZIP" : ".BIN");
        f.name = f.local_name = plain;
        if (rng.chance(0.1)) {
            // Names a hostile or careless far end may announce: a drive or
            // directory part, white space, control bytes, bytes of a code
            // page. Only the bare name may land, and never outside.
            switch (rng.below(5)) {
            case 0: f.name = "C:" + plain; break;
            case 1: f.name = "..\\..\\" + plain; f.local_name.clear(); break;  // never offered
            case 2: f.name = "S P" + plain; f.local_name = "S_P" + plain; break;
            case 3: f.name = "\x1b]0;" + plain + "\x07"; f.local_name.clear(); break;
            case 4: f.name = "\xe4\x9b" + plain; f.local_name = f.name; break;
            }
        }
        f.content = bytes_of(rng, draw_size(rng, line.bit_rate));
        f.stamp_unix = BASE_STAMP + static_cast<std::uint32_t>(2 * rng.below(1'000'000));
        const std::uint64_t held = rng.below(10);
        if (held == 0 && !f.content.empty()) {
            f.held = Held::shorter_same_stamp;
            f.held_length = rng.below(f.content.size());
        } else if (held == 1) {
            f.held = Held::complete_same_stamp;
        } else if (held == 2) {
            f.held = Held::other_stamp;
        }
        s.files.push_back(std::move(f));
    }

    if (rng.chance(0.7)) {
        line.ab = draw_faults(rng, true);
        line.ba = draw_faults(rng, false);
    }
    std::size_t total = 0;
    for (const FileSetup& f : s.files) total += f.content.size() + 64;
    if (rng.chance(0.2)) line.hangup_at_byte = static_cast<std::int64_t>(rng.below(total + 200));
    if (rng.chance(0.05)) s.sender_esc_at = static_cast<std::int64_t>(rng.below(6000));
    if (rng.chance(0.05)) s.receiver_esc_at = static_cast<std::int64_t>(rng.below(6000));
    s.keep_partial = !rng.chance(0.15);
    // Quick mode on both ends, or on either alone against one that keeps
    // the fixed timing: each must work with the other.
    switch (rng.below(4)) {
    case 0: s.sender_quick = s.receiver_quick = true; break;
    case 1: s.sender_quick = true; break;
    case 2: s.receiver_quick = true; break;
    default: break;
    }
    s.second_run = line.hangup_at_byte >= 0 || s.sender_esc_at >= 0 || s.receiver_esc_at >= 0 ||
                   rng.chance(0.1);
    return s;
}

std::string describe(const Scenario& s) {
    std::ostringstream out;
    out << "seed " << s.seed << ": " << s.line.bit_rate << " bit/s, latency "
        << s.line.latency_hsec << ", kernel queue " << s.line.kernel_queue << ", files";
    for (const FileSetup& f : s.files) {
        out << ' ' << f.name << '(' << f.content.size();
        if (f.held == Held::shorter_same_stamp) out << ", held " << f.held_length;
        if (f.held == Held::complete_same_stamp) out << ", held complete";
        if (f.held == Held::other_stamp) out << ", held other stamp";
        out << ')';
    }
    const Faults& f = s.line.ab;
    out << "; a>b ber " << f.bit_error_rate << " bursts " << f.burst_rate << 'x' << f.burst_length
        << " drops " << f.drop_rate << " inserts " << f.insert_rate << " stalls " << f.stall_rate
        << 'x' << f.stall_hsec << "; b>a ber " << s.line.ba.bit_error_rate;
    if (s.line.hangup_at_byte >= 0) out << "; hang-up at byte " << s.line.hangup_at_byte;
    if (s.sender_esc_at >= 0) out << "; sender ESC at " << s.sender_esc_at;
    if (s.receiver_esc_at >= 0) out << "; receiver ESC at " << s.receiver_esc_at;
    if (!s.keep_partial) out << "; /K";
    if (s.sender_quick) out << "; sender /Q";
    if (s.receiver_quick) out << "; receiver /Q";
    if (s.second_run) out << "; second run";
    return out.str();
}

RunReport run_scenario(const Scenario& s, const std::string& work_dir, std::ostream* trace,
                       bool keep) {
    RunReport report;
    std::error_code ec;
    fs::remove_all(work_dir, ec);
    fs::create_directories(work_dir + "/send");
    fs::create_directories(work_dir + "/recv");
    for (const FileSetup& f : s.files) write_file(work_dir + "/send/" + f.name, f.content, f.stamp_unix);
    const auto held = seed_receiver(s, work_dir);

    Checker checker(s, work_dir, report);
    if (trace) *trace << describe(s) << '\n';
    Ends first = run_once(s, s.line, work_dir, true, trace);
    report.sender_exit = first.sender_exit;
    report.receiver_exit = first.receiver_exit;
    report.virtual_hsec = first.elapsed;
    report.faults = first.faults;
    report.sender_screen = first.sender_screen;
    report.receiver_screen = first.receiver_screen;
    if (trace) {
        *trace << "--- sender screen\n" << first.sender_screen << "\n--- receiver screen\n"
               << first.receiver_screen << "\n--- exits " << first.sender_exit << ' '
               << first.receiver_exit << " after " << first.elapsed << " hsec\n";
    }
    checker.check(first, held, "first run", false);

    if (s.second_run) {
        Ends second = run_once(s, s.line, work_dir, false, trace);
        report.virtual_hsec += second.elapsed;
        report.second_sender_screen = second.sender_screen;
        report.second_receiver_screen = second.receiver_screen;
        if (trace) {
            *trace << "--- second run: sender screen\n" << second.sender_screen
                   << "\n--- receiver screen\n" << second.receiver_screen << "\n--- exits "
                   << second.sender_exit << ' ' << second.receiver_exit << '\n';
        }
        checker.check(second, held, "second run", true);
    }
    for (const std::string& name : logged(work_dir + "/recv.log")) {
        (void)name;
        ++report.completed;
    }
    if (!keep) fs::remove_all(work_dir, ec);
    return report;
}

}  // namespace qtrak::sim
