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
#include <utility>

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

struct PairEnds {
    int sender_exit = -1;
    int receiver_exit = -1;
    std::string sender_screen, receiver_screen;
    // With a rival: what each file held when the receiver completed it.
    std::map<std::string, std::vector<std::uint8_t>> completions;
    std::vector<SentBlock> sent;  // the data blocks its sender wrote
};

struct Ends {
    std::vector<PairEnds> pairs;  // the first, then the rival's
    std::int64_t elapsed = 0;
    bool ended = true;      // every end finished
    bool in_bound = true;   // within the virtual-time bound
    long faults = 0;
    long by_kind[FAULT_KINDS] = {};
};

std::int64_t files_bound(const std::vector<FileSetup>& files, const LineSetup& line) {
    std::int64_t bound = 0;
    const std::int64_t per_byte_hsec_x1000 = 1'000'000 / (line.bit_rate / 10);  // hsec per 1000 bytes
    for (const FileSetup& f : files) {
        bound += START_WINDOW_HSEC + MAX_HEADER_ATTEMPTS * (DRAIN_STALL_HSEC / 10 + 2000) +
                 FINAL_WAIT_HSEC + 20 * AFTER_RECOVERY_HSEC;
        bound += 40 * static_cast<std::int64_t>(f.content.size()) * per_byte_hsec_x1000 / 1000;
    }
    return bound;
}

// The longest a run may take in virtual time: every file's time-outs in a
// row, and its bytes many times over for recovery.
std::int64_t time_bound(const Scenario& s, const LineSetup& line, bool rivals) {
    std::int64_t bound = 3 * START_WINDOW_HSEC + MAX_EOT_ATTEMPTS * EOT_WAIT_HSEC +
                         DRAIN_STALL_HSEC + CLOSE_PAUSE_HSEC + PRIMING_WINDOW_HSEC + s.sender_start_hsec +
                         s.receiver_start_hsec;
    bound += files_bound(s.files, line);
    if (rivals) {
        for (const Scenario::Rival& r : s.rivals) {
            bound = std::max(bound, r.start_hsec + 3 * START_WINDOW_HSEC + MAX_EOT_ATTEMPTS * EOT_WAIT_HSEC +
                                        DRAIN_STALL_HSEC + CLOSE_PAUSE_HSEC + PRIMING_WINDOW_HSEC +
                                        files_bound(r.files, r.line));
        }
    }
    return bound;
}

// The files of one pair of ends in the work directory: "" for the first,
// "2" for the rival.
struct PairPaths {
    std::string send_dir, send_log, recv_log, tran_log;
};

PairPaths paths_of(const std::string& dir, std::size_t pair) {
    const std::string n = pair == 0 ? "" : std::to_string(pair + 1);
    return {dir + "/send" + n, dir + "/send" + n + ".log", dir + "/recv" + n + ".log",
            dir + "/TRAN" + std::to_string(pair + 1) + ".Log"};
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
    struct PairSetup {
        LineSetup line;
        bool sender_quick, receiver_quick;
        std::int64_t sender_esc_at, receiver_esc_at;
    };
    std::vector<PairSetup> pairs = {{setup, s.sender_quick, s.receiver_quick,
                                     faults_on ? s.sender_esc_at : -1, faults_on ? s.receiver_esc_at : -1}};
    std::vector<std::int64_t> starts = {faults_on ? s.sender_start_hsec : 0, faults_on ? s.receiver_start_hsec : 0};
    if (faults_on) {
        for (const Scenario::Rival& r : s.rivals) {
            pairs.push_back({r.line, r.sender_quick, r.receiver_quick, -1, -1});
            starts.push_back(r.start_hsec);
            starts.push_back(r.start_hsec);
        }
    }
    std::vector<LineSetup> lines;
    for (const PairSetup& p : pairs) lines.push_back(p.line);
    World world(lines, s.seed, trace, starts);
    const std::size_t n = pairs.size();
    std::vector<std::unique_ptr<SimTime>> times;
    std::vector<std::unique_ptr<SimKeyboard>> keys;
    std::vector<SimScreen> screens(2 * n);
    if (n > 1) {
        for (std::size_t i = 0; i < n; ++i) screens[2 * i + 1].watch_completions();
    }
    ends.pairs.resize(n);
    std::vector<std::function<void()>> bodies;
    for (std::size_t i = 0; i < n; ++i) {
        const int a = static_cast<int>(2 * i), b = a + 1;
        world.set_key_time(a, pairs[i].sender_esc_at);
        world.set_key_time(b, pairs[i].receiver_esc_at);
        times.push_back(std::make_unique<SimTime>(world, a));
        times.push_back(std::make_unique<SimTime>(world, b));
        keys.push_back(std::make_unique<SimKeyboard>(world, pairs[i].sender_esc_at));
        keys.push_back(std::make_unique<SimKeyboard>(world, pairs[i].receiver_esc_at));
        const PairPaths paths = paths_of(dir, i);
        const std::int32_t rate = pairs[i].line.bit_rate;
        bodies.push_back([&, i, a, paths, rate] {
            Run run(*times[static_cast<std::size_t>(a)]);
            world.set_clock(a, &run.clock);
            run.screen = &screens[static_cast<std::size_t>(a)];
            run.keyboard = keys[static_cast<std::size_t>(a)].get();
            run.session.connect_rate = rate;
            run.session.port_index = static_cast<std::int16_t>(i);
            run.session.log_path = paths.send_log;
            run.session.quick = pairs[i].sender_quick;
            run.session.all_completed = s.all_completed;
            run.session.tran_log_path = paths.tran_log;
            run.attach_port(std::make_unique<vline::VirtualPort>(std::make_unique<WorldLine>(world, a)));
            flush_rx(*run.port);  // as open_port leaves a port
            const std::vector<std::string> args = {"qtrak", "/S", paths.send_dir + "/*"};
            ends.pairs[i].sender_exit = exit_status(send_mode(run, args, 2));
            world.set_clock(a, nullptr);
        });
        bodies.push_back([&, i, b, paths, rate] {
            Run run(*times[static_cast<std::size_t>(b)]);
            world.set_clock(b, &run.clock);
            run.screen = &screens[static_cast<std::size_t>(b)];
            run.keyboard = keys[static_cast<std::size_t>(b)].get();
            run.session.connect_rate = rate;
            run.session.port_index = static_cast<std::int16_t>(i);
            run.session.log_path = paths.recv_log;
            run.session.upload_dir = dir + "/recv/";
            if (s.overwrite) run.session.existing = ExistingFile::overwrite;
            run.session.keep_partial = s.keep_partial;
            run.session.quick = pairs[i].receiver_quick;
            run.session.all_completed = s.all_completed;
            run.attach_port(std::make_unique<vline::VirtualPort>(std::make_unique<WorldLine>(world, b)));
            flush_rx(*run.port);  // as open_port leaves a port
            ends.pairs[i].receiver_exit = exit_status(receive_mode(run));
            world.set_clock(b, nullptr);
        });
    }
    const std::int64_t bound = time_bound(s, setup, faults_on);
    ends.ended = world.run(std::move(bodies), bound, 3 * DRAIN_STALL_HSEC);
    ends.in_bound = !world.limit_reached();
    ends.elapsed = world.now();
    ends.faults = world.faults();
    world.count_faults(ends.by_kind);
    if (faults_on && !s.rivals.empty()) {
        ends.by_kind[FAULT_TWO_RECEIVERS] += static_cast<long>(s.rivals.size());
        ends.faults += static_cast<long>(s.rivals.size());
    }
    for (std::size_t i = 0; i < n; ++i) {
        ends.pairs[i].sender_screen = screens[2 * i].text();
        ends.pairs[i].receiver_screen = screens[2 * i + 1].text();
        ends.pairs[i].completions = screens[2 * i + 1].completions();
        ends.pairs[i].sent = world.sent_blocks(i);
    }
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

// The name a sender announces for a file of its directory.
std::string announced_name(const FileSetup& f) {
    const auto cut = f.name.find_last_of("/\\");
    std::string a = f.name.substr(cut == std::string::npos ? 0 : cut + 1);
    for (char& c : a) {
        if (c == ' ') c = '_';
    }
    return a;
}

bool is_prefix(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& of) {
    return bytes.size() <= of.size() && std::equal(bytes.begin(), bytes.end(), of.begin());
}

class Checker {
public:
    Checker(const Scenario& s, const std::string& dir, RunReport& report)
        : s_(s), dir_(dir), report_(report), before_(2 + 2 * s.rivals.size(), 0) {}

    void fail(const std::string& what) {
        report_.passed = false;
        report_.failures.push_back(what);
    }

    // `rivals`: the rival pairs ran too. `first_complete`: a clean line but
    // for faults every file must get through anyway; `must_complete`: a
    // clean run after the first.
    void check(const Ends& ends, const std::map<std::string, std::vector<std::uint8_t>>& held,
               const char* run_name, bool must_complete, bool rivals) {
        const std::string tag = std::string(run_name) + ": ";
        // The file a block went out in counts for every later run too.
        for (const SentBlock& b : ends.pairs[0].sent) sent_[b.file].push_back(b);
        if (!ends.ended) fail(tag + "an end never finished");
        if (!ends.in_bound) fail(tag + "the run outlasted its bound of virtual time");

        // Each pair's logs: what its receiver completed, by path.
        std::vector<std::set<std::string>> completed(ends.pairs.size());
        for (std::size_t i = 0; i < ends.pairs.size(); ++i) {
            const std::vector<FileSetup>& files = i == 0 ? s_.files : s_.rivals[i - 1].files;
            completed[i] = check_logs(ends.pairs[i], files, i, tag + (i ? "rival: " : ""));
        }
        // Two receivers may each complete a name only one after the other
        // (the second resuming a shorter one); never both at once.
        if (ends.pairs.size() > 1) {
            for (const std::string& path : completed[0]) {
                for (std::size_t i = 1; i < completed.size(); ++i) {
                    auto a = ends.pairs[0].completions.find(path);
                    auto b = ends.pairs[i].completions.find(path);
                    if (completed[i].count(path) && a != ends.pairs[0].completions.end() &&
                        b != ends.pairs[i].completions.end() && a->second == b->second) {
                        fail(tag + "both receivers completed the same bytes: " +
                             fs::path(path).filename().string());
                    }
                }
            }
        }

        std::map<std::string, const FileSetup*> by_name;
        for (const FileSetup& f : s_.files) {
            if (!f.local_name.empty()) by_name[f.local_name] = &f;
        }
        // Names the rivals may have written into the same directory.
        std::map<std::string, std::vector<const FileSetup*>> rival_by_name;
        if (rivals || s_.rivals.size() > 0) {
            for (const Scenario::Rival& r : s_.rivals) {
                for (const FileSetup& f : r.files) rival_by_name[f.local_name].push_back(&f);
            }
        }

        // Every file in the upload directory is a source's prefix carrying
        // its stamp, or a copy held before and left alone; nothing else.
        std::set<std::string> seen;
        for (const auto& entry : fs::directory_iterator(dir_ + "/recv")) {
            const std::string name = entry.path().filename().string();
            seen.insert(name);
            auto it = by_name.find(name);
            auto rival = rival_by_name.find(name);
            if ((it == by_name.end() && rival == rival_by_name.end()) || !entry.is_regular_file() ||
                entry.is_symlink()) {
                fail(tag + "unexpected entry in the upload directory: " + name);
                continue;
            }
            const std::vector<std::uint8_t> bytes = read_file(entry.path().string());
            if (rival != rival_by_name.end()) {
                bool found = false;
                if (it != by_name.end() && is_prefix(bytes, it->second->content)) found = true;
                for (const FileSetup* f : rival->second) found = found || is_prefix(bytes, f->content);
                if (it != by_name.end()) {
                    auto h = held.find(name);
                    if (h != held.end() && bytes == h->second) found = true;
                }
                if (!found) {
                    // A damaged block that kept its CRC is the line's doing.
                    bool kept_crc = it != by_name.end() && crc_collision(bytes, it->second->content);
                    for (const FileSetup* f : rival->second) kept_crc = kept_crc || crc_collision(bytes, f->content);
                    if (kept_crc) {
                        collision();
                    } else {
                        fail(tag + "one sender's file, whole or a prefix, it is not: " + name);
                    }
                }
                continue;
            }
            const FileSetup& f = *it->second;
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
            const bool prefix = is_prefix(bytes, f.content);
            if (!prefix && crc_collision(bytes, f.content, sent_of(announced_name(f)))) {
                if (bytes.size() < f.content.size()) collision();  // else counted above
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
        std::set<std::string> allowed = {"recv"};
        for (std::size_t i = 0; i < 1 + s_.rivals.size(); ++i) {
            const PairPaths p = paths_of(dir_, i);
            for (const std::string& path : {p.send_dir, p.send_log, p.recv_log, p.tran_log}) {
                allowed.insert(fs::path(path).filename().string());
            }
        }
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (allowed.count(name) == 0) fail(tag + "written outside the upload directory: " + name);
        }
        std::size_t sources = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ + "/send")) ++sources;
        if (sources != s_.files.size()) fail(tag + "the send directory changed");
    }

private:
    const std::vector<SentBlock>& sent_of(const std::string& name) const {
        static const std::vector<SentBlock> none;
        auto it = sent_.find(name);
        return it == sent_.end() ? none : it->second;
    }

    // A block damaged so that it kept its CRC-16 is past what the wire's
    // check can see, and counted apart. In a seed with aimed faults or a
    // second writer it is counted apart once more: there a block out of
    // place whose CRC happens to match would look the same.
    void collision() {
        ++report_.crc_collisions;
        if (!s_.line.ab.aimed.empty() || !s_.rivals.empty()) ++report_.crc_collisions_aimed;
    }

    // One pair's logs against its exit codes and its sources; the paths its
    // receiver logged complete.
    std::set<std::string> check_logs(const PairEnds& ends, const std::vector<FileSetup>& files,
                                     std::size_t pair, const std::string& tag) {
        const PairPaths paths = paths_of(dir_, pair);
        const std::vector<std::string> received = logged(paths.recv_log);
        const std::vector<std::string> sent = logged(paths.send_log);
        std::size_t& received_before = before_[2 * pair];
        std::size_t& sent_before = before_[2 * pair + 1];
        const std::set<std::string> received_now(received.begin() + static_cast<std::ptrdiff_t>(received_before),
                                                 received.end());
        const std::set<std::string> sent_now(sent.begin() + static_cast<std::ptrdiff_t>(sent_before), sent.end());
        received_before = received.size();
        sent_before = sent.size();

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
        std::map<std::string, std::string> announced;  // sent name to local name
        for (const FileSetup& f : files) {
            if (!f.local_name.empty()) by_name[f.local_name] = &f;
            announced[announced_name(f)] = f.local_name;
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
            // With a rival on the directory the file may change after it
            // was completed, by the ordinary resume of the other's offer:
            // what counts is what it held when this receiver said so.
            auto snapshot = ends.completions.find(path);
            const std::vector<std::uint8_t> got =
                snapshot != ends.completions.end() ? snapshot->second : read_file(path);
            if (got != it->second->content) {
                static const std::vector<SentBlock> none;
                const std::vector<SentBlock>& blocks = pair == 0 ? sent_of(announced_name(*it->second)) : none;
                if (crc_collision(got, it->second->content, blocks)) {
                    collision();
                    continue;
                }
                fail(tag + "logged complete but differs: " + name);
            }
            if (snapshot == ends.completions.end() && stamp_of(path) != dos_stamp_from_unix(it->second->stamp_unix)) {
                fail(tag + "logged complete without the sender's stamp: " + name);
            }
        }
        return received_now;
    }

    const Scenario& s_;
    std::string dir_;
    RunReport& report_;
    std::vector<std::size_t> before_;  // log lines seen, by pair: received, sent
    std::map<std::string, std::vector<SentBlock>> sent_;  // the first pair's, by the name announced
};

// ---- the aimed kinds ---------------------------------------------------------

// Frames of `content` from `offset` on, as a sender streams them.
void stream_of(const std::vector<std::uint8_t>& content, std::size_t offset, std::size_t blocks,
               std::vector<std::uint8_t>& out) {
    for (std::size_t k = 0; k < blocks && offset < content.size(); ++k) {
        const std::size_t n = std::min<std::size_t>(BLOCK_SIZE, content.size() - offset);
        FrameHead head;
        head.type = FRAME_DATA;
        head.offset = static_cast<std::int32_t>(offset);
        head.length = static_cast<std::uint16_t>(n);
        head.crc = crc16(content.data() + offset, static_cast<std::uint16_t>(n));
        head.magic = FRAME_MAGIC;
        std::uint8_t bare[FRAME_BARE_SIZE];
        encode_bare_frame(head, bare);
        out.insert(out.end(), bare, bare + FRAME_BARE_SIZE);
        out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(offset),
                   content.begin() + static_cast<std::ptrdiff_t>(offset + n));
        offset += n;
    }
}

void put_bare(std::uint16_t type, std::int32_t offset, std::vector<std::uint8_t>& out) {
    std::uint8_t bare[FRAME_BARE_SIZE];
    encode_bare_frame(make_head(type, offset), bare);
    out.insert(out.end(), bare, bare + FRAME_BARE_SIZE);
}

// What an earlier call left on the line: the tail of a sender's stream (a
// file of this batch, or another one) with its FRAME_EOF and the offers of
// the next file, or what a receiver says.
std::vector<std::uint8_t> earlier_tail(Rng& rng, const Scenario& s, bool from_sender) {
    std::vector<std::uint8_t> out;
    if (from_sender) {
        std::vector<std::uint8_t> content;
        const FileSetup& f = s.files[rng.below(s.files.size())];
        content = rng.chance(0.5) && !f.content.empty() ? f.content : bytes_of(rng, 1 + rng.below(3 * BLOCK_SIZE));
        const std::size_t from = BLOCK_SIZE * rng.below(content.size() / BLOCK_SIZE + 1);
        std::vector<std::uint8_t> stream;
        stream_of(content, from, 2, stream);
        if (rng.chance(0.7)) put_bare(FRAME_EOF, static_cast<std::int32_t>(content.size()), stream);
        // The old call's end: the tail of it, up to a few KB.
        const std::size_t keep = std::min<std::size_t>(stream.size(), 16 + rng.below(6000));
        out.assign(stream.end() - static_cast<std::ptrdiff_t>(keep), stream.end());
        for (std::uint64_t k = rng.below(5); k > 0; --k) out.push_back(SENDER_READY);
        if (rng.chance(0.2)) out.push_back(EOT);
    } else {
        for (std::uint64_t k = 1 + rng.below(6); k > 0; --k) {
            switch (rng.below(5)) {
            case 0: out.push_back(RECEIVER_READY); out.push_back(RECEIVER_READY); break;
            case 1: put_bare(FRAME_RESTART, static_cast<std::int32_t>(BLOCK_SIZE * rng.below(8)), out); break;
            case 2: put_bare(FRAME_EOF_ACK, 0, out); break;
            case 3: out.push_back(ACK); break;
            default: put_bare(FRAME_ABORT, 0, out); break;
            }
        }
    }
    return out;
}

// The aimed kinds: each seed may draw some, on top of what it drew before.
void draw_adversary(Rng& rng, Scenario& s) {
    LineSetup& line = s.line;
    // Files with data; one of them may grow past 64 KiB, where offsets
    // carry a 0x01 byte.
    std::vector<std::size_t> with_data;
    for (std::size_t i = 0; i < s.files.size(); ++i) {
        if (!s.files[i].content.empty() && !s.files[i].local_name.empty()) with_data.push_back(i);
    }
    const bool aimed = !with_data.empty() && rng.chance(0.45);
    if (aimed) {
        FileSetup& f = s.files[with_data[rng.below(with_data.size())]];
        if (line.bit_rate >= 38400 && rng.chance(0.3)) {
            const std::size_t size = 65536 + BLOCK_SIZE * rng.below(9) + rng.below(BLOCK_SIZE);
            f.content = bytes_of(rng, size);
            if (f.held == Held::shorter_same_stamp) f.held_length = rng.below(size);
        }
        const std::size_t size = f.content.size();
        const std::size_t count = 1 + rng.below(2);
        for (std::size_t k = 0; k < count; ++k) {
            Aimed a;
            a.file = announced_name(f);
            const std::uint64_t kind = rng.below(10);
            // Past 64 KiB: where the known case struck.
            const std::size_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
            a.at = static_cast<std::int32_t>(
                size > 65536 && rng.chance(0.5) ? 65536 + BLOCK_SIZE * rng.below((size - 65536) / BLOCK_SIZE + 1)
                                                : BLOCK_SIZE * rng.below(blocks));
            if (kind < 5) {
                a.kind = Aimed::Kind::head_onto_position;
                const std::uint64_t field = rng.below(10);
                a.field = field < 4   ? Aimed::Field::magic
                          : field < 5 ? Aimed::Field::type
                          : field < 6 ? Aimed::Field::length
                          : field < 7 ? Aimed::Field::crc
                                      : Aimed::Field::cut;
                a.bit = a.field == Aimed::Field::cut ? 1 + static_cast<int>(rng.below(3))
                                                     : static_cast<int>(rng.below(16));
                if (rng.chance(0.5)) a.soh_at = 1 + static_cast<int>(rng.below(12));
            } else if (kind < 7) {
                a.kind = Aimed::Kind::stale_onto_position;
                a.nth = static_cast<int>(rng.below(3));
            } else {
                a.kind = Aimed::Kind::eof_behind_restart;
                // One of the last blocks, whatever their length.
                const std::size_t back = 1024 * rng.below(17);
                a.at = static_cast<std::int32_t>(size > back + 1 ? (size - 1 - back) / 1024 * 1024 : 0);
                a.copies = static_cast<int>(rng.below(4));
                a.before_resend = rng.chance(0.5);
            }
            line.ab.aimed.push_back(a);
        }
    }
    if (rng.chance(0.06)) {
        // A flood: from the start-up on, or later; for a while or for good.
        Flood flood;
        flood.from_hsec = rng.chance(0.4) ? 0 : static_cast<std::int64_t>(rng.below(3000));
        flood.hsec = rng.chance(0.25) ? -1 : 50 + static_cast<std::int64_t>(rng.below(6000));
        (rng.chance(0.7) ? line.ab : line.ba).flood = flood;
    }
    if (rng.chance(0.06)) {
        // An earlier call's tail, held when the ports open; now and then
        // some of it still on its way.
        for (Faults* f : {&line.ab, &line.ba}) {
            if (f == &line.ba && !rng.chance(0.4)) continue;
            std::vector<std::uint8_t> tail = earlier_tail(rng, s, f == &line.ab);
            // The port's opening discards what is held; what is still on
            // its way arrives behind that.
            const std::size_t on_line = rng.chance(0.5) ? rng.below(tail.size() + 1) : 0;
            f->stale_held.assign(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(on_line));
            f->stale_line.assign(tail.end() - static_cast<std::ptrdiff_t>(on_line), tail.end());
        }
        // The new call's sender may come a moment after its receiver, when
        // the stale bytes have already been answered.
        if (rng.chance(0.5)) s.sender_start_hsec = static_cast<std::int64_t>(rng.below(400));
    }
    if (!with_data.empty() && rng.chance(0.06)) {
        // A second pair on the same upload directory, offering a name of
        // this batch with the same stamp: the same file, or another.
        FileSetup& shared = s.files[with_data[rng.below(with_data.size())]];
        Scenario::Rival r;
        FileSetup f;
        f.name = f.local_name = shared.local_name;
        f.stamp_unix = shared.stamp_unix;
        // Not another content of another size: once one of them is
        // complete, the other's offer finds a shorter (or longer) file with
        // its name and stamp and resumes (or skips) it, as any resume by
        // name, size and stamp would; that is not two writers at once.
        bool other = false;
        switch (rng.below(3)) {
        case 0: f.content = shared.content; break;
        case 1:
            // Another file: the one kind in which two writers at once show.
            f.content = bytes_of(rng, shared.content.size());
            other = true;
            break;
        default:
            // The same file, grown since: the shorter is the longer's prefix.
            f.content = shared.content;
            for (std::uint64_t n = 1 + rng.below(2 * BLOCK_SIZE); n > 0; --n) {
                f.content.push_back(static_cast<std::uint8_t>(rng.next()));
            }
            if (rng.chance(0.5)) std::swap(f.content, shared.content);
            break;
        }
        // A copy held from before would be resumed by either sender: with
        // two contents of one name and stamp no receiver can tell them apart.
        if (f.content != shared.content) shared.held = Held::none;
        r.files.push_back(f);
        r.line.bit_rate = line.bit_rate;
        r.line.latency_hsec = static_cast<int>(rng.below(3));
        if (rng.chance(0.4)) {
            r.line.ab = draw_faults(rng, true);
            r.line.ba = draw_faults(rng, false);
        }
        r.sender_quick = rng.chance(0.5);
        r.receiver_quick = rng.chance(0.5);
        r.start_hsec = static_cast<std::int64_t>(rng.below(400));
        if (other) {
            // Nor a partial file left by a call that ended: the other's
            // offer would resume it, as any resume by name, size and stamp
            // would. Only the aimed faults stay, which every pairing gets
            // through.
            r.line.ab = r.line.ba = Faults{};
            for (Faults* d : {&line.ab, &line.ba}) {
                std::vector<Aimed> kept = std::move(d->aimed);
                *d = Faults{};
                d->aimed = std::move(kept);
            }
            line.hangup_at_byte = -1;
            s.sender_esc_at = s.receiver_esc_at = -1;
        }
        s.rivals.push_back(std::move(r));
        s.second_run = false;
    }
}

// A fault at a boundary between two files of the batch, in a seed that drew
// no other aimed fault: a reply of the receiver or a header lost or handed
// over late, or a stale end of the file before behind the next header.
void draw_boundary(Rng& rng, Scenario& s) {
    LineSetup& line = s.line;
    if (s.files.size() < 2 || !line.ab.aimed.empty() || !line.ba.aimed.empty() || !s.rivals.empty()) return;
    if (!rng.chance(0.12)) return;
    const FileSetup& f = s.files[1 + rng.below(s.files.size() - 1)];
    Aimed a;
    a.file = announced_name(f);
    Faults* on = &line.ba;
    switch (rng.below(7)) {
    case 0:
    case 1:
        a.kind = Aimed::Kind::frames_lost;
        a.frame_type = FRAME_EOF_ACK;
        a.copies = 1 + static_cast<int>(rng.below(3));
        break;
    case 2:
        a.kind = Aimed::Kind::frames_lost;
        a.frame_type = FRAME_RESTART;
        a.copies = 1;
        break;
    case 3:
        a.kind = Aimed::Kind::frames_lost;
        a.frame_type = FRAME_FCB;
        a.copies = 1 + static_cast<int>(rng.below(3));
        on = &line.ab;
        break;
    case 4:
    case 5:
        a.kind = Aimed::Kind::frame_tail_late;
        a.frame_type = rng.chance(0.5) ? FRAME_EOF_ACK : FRAME_RESTART;
        a.copies = 1;
        a.hsec = 1 + static_cast<int>(rng.below(300));
        break;
    default:
        a.kind = Aimed::Kind::eof_after_header;
        a.copies = 1 + static_cast<int>(rng.below(2));
        on = &line.ab;
        break;
    }
    on->aimed.push_back(a);
}

}  // namespace

// Whether one block of any length up to BLOCK_SIZE could have carried all
// that differs and kept its CRC. The CRC is affine: two runs of the same
// length share it exactly when their difference, with its leading and
// trailing zeros taken off, has the CRC of as many zero bytes.
namespace {

// The first and the last byte where `got` differs from `want` (as long as
// `got`, at least); first == got.size() where it does not.
std::pair<std::size_t, std::size_t> differing_span(const std::vector<std::uint8_t>& got,
                                                   const std::vector<std::uint8_t>& want) {
    std::size_t first = got.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    return {first, last};
}

bool one_block_kept_crc(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    const auto [first, last] = differing_span(got, want);
    if (first == got.size() || last - first + 1 > BLOCK_SIZE) return false;
    std::vector<std::uint8_t> diff(last - first + 1);
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = got[first + i] ^ want[first + i];
    const std::vector<std::uint8_t> zeros(diff.size(), 0);
    const auto n = static_cast<std::uint16_t>(diff.size());
    return crc16(diff.data(), n) == crc16(zeros.data(), n);
}

// What differs lies in one block that the sender began there, read with
// one bit of its length flipped, which kept the CRC-16 the sender gave
// it: the damage a head's length can take and its check cannot see.
bool length_damaged_kept_crc(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                             const std::vector<SentBlock>& sent) {
    const auto [first, last] = differing_span(got, want);
    if (first == got.size()) return false;
    for (const SentBlock& b : sent) {
        if (b.offset < 0 || static_cast<std::size_t>(b.offset) > first) continue;
        const auto at = static_cast<std::size_t>(b.offset);
        for (unsigned bit = 0; bit < 16; ++bit) {
            const std::size_t n = b.length ^ (1u << bit);
            if (n > BLOCK_SIZE || at + n > got.size() || at + n <= last) continue;
            if (crc16(got.data() + at, static_cast<std::uint16_t>(n)) == b.crc) return true;
        }
    }
    return false;
}

}  // namespace

// Whether `got` (the whole file, or a prefix) differs from `want` only in
// blocks whose CRC-16 is the same as the sender's: at the fixed block
// boundaries, or in one block wherever a fitted length put it.
bool crc_collision(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                   const std::vector<SentBlock>& sent) {
    if (got.size() > want.size()) return false;
    if (one_block_kept_crc(got, want)) return true;
    if (length_damaged_kept_crc(got, want, sent)) return true;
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
    // The aimed kinds draw from a stream of their own: what the random
    // kinds drew for a seed stays as it was.
    Rng aim(seed ^ 0xA1A1ED0000ull);
    draw_adversary(aim, s);
    Rng boundary(seed ^ 0xB0DA12E500ull);
    draw_boundary(boundary, s);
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
    if (s.sender_start_hsec > 0) out << "; sender starts at " << s.sender_start_hsec;
    if (s.receiver_start_hsec > 0) out << "; receiver starts at " << s.receiver_start_hsec;
    if (s.sender_quick) out << "; sender /Q";
    if (s.receiver_quick) out << "; receiver /Q";
    if (s.second_run) out << "; second run";
    for (const Faults* d : {&s.line.ab, &s.line.ba}) {
        const char* dir = d == &s.line.ab ? "a>b" : "b>a";
        for (const Aimed& a : d->aimed) {
            static const char* const kinds[] = {"head onto position", "stale frame onto position",
                                                "FRAME_EOF behind restart", "frames lost",
                                                "frame tail late", "FRAME_EOF behind the next header",
                                                "frames damaged"};
            static const char* const fields[] = {"magic", "type", "length", "crc", "cut", "offset"};
            out << "; " << dir << ' ' << kinds[static_cast<int>(a.kind)] << ' ' << a.file << " at " << a.at;
            if (a.kind == Aimed::Kind::head_onto_position) {
                out << ' ' << fields[static_cast<int>(a.field)] << ' ' << a.bit;
                if (a.soh_at >= 0) out << " 0x01 at " << a.soh_at;
            }
            if (a.kind == Aimed::Kind::stale_onto_position) out << " frame " << a.nth;
            if (a.kind == Aimed::Kind::eof_behind_restart) {
                out << " copies " << a.copies << (a.before_resend ? " before the re-sent frame" : "");
            }
            if (a.kind == Aimed::Kind::frames_lost || a.kind == Aimed::Kind::frame_tail_late ||
                a.kind == Aimed::Kind::frames_damaged) {
                out << " type " << a.frame_type << " copies mask " << a.copies;
                if (a.kind == Aimed::Kind::frames_damaged) {
                    out << ' ' << fields[static_cast<int>(a.field)] << " bit " << a.bit;
                }
                if (a.kind == Aimed::Kind::frame_tail_late) out << " by " << a.hsec << " hsec";
            }
            if (a.kind == Aimed::Kind::eof_after_header) out << " copies " << a.copies;
        }
        if (d->flood.from_hsec >= 0) {
            out << "; " << dir << " flood from " << d->flood.from_hsec << " for " << d->flood.hsec;
        }
        if (!d->stale_held.empty() || !d->stale_line.empty()) {
            out << "; " << dir << " earlier call's tail " << d->stale_held.size() << " held, "
                << d->stale_line.size() << " on the line";
        }
    }
    for (const Scenario::Rival& r : s.rivals) {
        out << "; rival after " << r.start_hsec << " offering";
        for (const FileSetup& rf : r.files) out << " " << rf.name << "(" << rf.content.size() << ')';
        if (r.sender_quick) out << ", sender /Q";
        if (r.receiver_quick) out << ", receiver /Q";
        if (r.line.ab.bit_error_rate > 0) out << ", a>b ber " << r.line.ab.bit_error_rate;
    }
    return out.str();
}

namespace {

// Only one aimed fault and an earlier call's tail held in the receive
// buffer disturb this run: a plain pair gets every file through those, so
// every pairing must.
bool only_survivable_faults(const Scenario& s) {
    // Two aimed faults may fall on one block, and their troubles add up.
    if (s.line.ab.aimed.size() + s.line.ba.aimed.size() > 1) return false;
    if (s.line.hangup_at_byte >= 0 || s.sender_esc_at >= 0 || s.receiver_esc_at >= 0 || !s.rivals.empty()) {
        return false;
    }
    for (const Faults* f : {&s.line.ab, &s.line.ba}) {
        if (f->bit_error_rate > 0 || f->burst_rate > 0 || f->drop_rate > 0 || f->insert_rate > 0 ||
            f->stall_rate > 0 || !f->at_bytes.empty() || f->flood.from_hsec >= 0 || !f->stale_line.empty()) {
            return false;
        }
    }
    return true;
}

bool has_aimed(const Scenario& s) { return !s.line.ab.aimed.empty() || !s.line.ba.aimed.empty(); }

// The files a receiver must complete when nothing stops it: those it may
// store and does not hold already.
int completable(const Scenario& s) {
    int n = 0;
    for (const FileSetup& f : s.files) {
        if (!f.local_name.empty() && f.held != Held::complete_same_stamp && f.held != Held::other_stamp) ++n;
    }
    return n;
}

}  // namespace

RunReport run_scenario(const Scenario& s, const std::string& work_dir, std::ostream* trace,
                       bool keep) {
    RunReport report;
    std::error_code ec;
    fs::remove_all(work_dir, ec);
    fs::create_directories(work_dir + "/send");
    fs::create_directories(work_dir + "/recv");
    for (const FileSetup& f : s.files) write_file(work_dir + "/send/" + f.name, f.content, f.stamp_unix);
    for (std::size_t i = 0; i < s.rivals.size(); ++i) {
        const std::string send = paths_of(work_dir, i + 1).send_dir;
        fs::create_directories(send);
        for (const FileSetup& f : s.rivals[i].files) write_file(send + "/" + f.name, f.content, f.stamp_unix);
    }
    const auto held = seed_receiver(s, work_dir);

    Checker checker(s, work_dir, report);
    if (trace) *trace << describe(s) << '\n';
    Ends first = run_once(s, s.line, work_dir, true, trace);
    report.sender_exit = first.pairs[0].sender_exit;
    report.receiver_exit = first.pairs[0].receiver_exit;
    report.virtual_hsec = first.elapsed;
    report.faults = first.faults;
    for (int k = 0; k < FAULT_KINDS; ++k) report.by_kind[k] = first.by_kind[k];
    report.sender_screen = first.pairs[0].sender_screen;
    report.receiver_screen = first.pairs[0].receiver_screen;
    if (first.pairs.size() > 1) {
        report.rival_sender_screen = first.pairs[1].sender_screen;
        report.rival_receiver_screen = first.pairs[1].receiver_screen;
    }
    if (trace) {
        *trace << "--- sender screen\n" << report.sender_screen << "\n--- receiver screen\n"
               << report.receiver_screen << "\n--- exits " << report.sender_exit << ' '
               << report.receiver_exit << " after " << first.elapsed << " hsec\n";
        if (first.pairs.size() > 1) {
            *trace << "--- rival sender screen\n" << report.rival_sender_screen
                   << "\n--- rival receiver screen\n" << report.rival_receiver_screen << "\n--- exits "
                   << first.pairs[1].sender_exit << ' ' << first.pairs[1].receiver_exit << '\n';
        }
    }
    // A clean line must get every file through. With an aimed fault the
    // measure is a plain pair on the same line: whatever it completes,
    // every pairing must (a slow line whose queue the sender cannot take
    // back may outlast the recovery window even plain).
    bool must_complete = only_survivable_faults(s);
    if (must_complete && has_aimed(s)) {
        must_complete = false;
        if (s.sender_quick || s.receiver_quick) {
            Scenario plain = s;
            plain.sender_quick = plain.receiver_quick = false;
            plain.second_run = false;
            const RunReport reference = run_scenario(plain, work_dir + ".plain", nullptr, false);
            must_complete = reference.passed && reference.completed == completable(s);
        }
    }
    checker.check(first, held, must_complete ? "first run (a plain pair completes it)" : "first run",
                  must_complete, true);

    if (s.second_run && s.rivals.empty()) {
        Ends second = run_once(s, s.line, work_dir, false, trace);
        report.virtual_hsec += second.elapsed;
        report.second_sender_screen = second.pairs[0].sender_screen;
        report.second_receiver_screen = second.pairs[0].receiver_screen;
        if (trace) {
            *trace << "--- second run: sender screen\n" << report.second_sender_screen
                   << "\n--- receiver screen\n" << report.second_receiver_screen << "\n--- exits "
                   << second.pairs[0].sender_exit << ' ' << second.pairs[0].receiver_exit << '\n';
        }
        checker.check(second, held, "second run", true, false);
    }
    report.completed = static_cast<int>(logged(work_dir + "/recv.log").size());
    for (std::size_t i = 0; i < s.rivals.size(); ++i) {
        report.rival_completed += static_cast<int>(logged(paths_of(work_dir, i + 1).recv_log).size());
    }
    if (!keep) fs::remove_all(work_dir, ec);
    return report;
}

}  // namespace qtrak::sim
