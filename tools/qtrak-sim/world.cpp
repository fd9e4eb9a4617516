/*
 * Simulates serial line pairs in virtual time, with a fiber at each end running the code under
 * test. Bytes an end writes are tagged with their frame by written, then pass through the port
 * buffer, the kernel queue and the wire into the far end's receive buffer, with faults put in as
 * they go onto the wire. The clock moves only in tick, and run calls it only after each started
 * end has waited or finished, so an end has to yield for time to pass. Random faults come from
 * seeded generators, one per direction. Aimed faults follow the frame heads and the receiver's
 * restart requests, so the order of parsing, planning and sending matters.
 */
#include "world.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "host/keyboard.h"

namespace qtrak::sim {

namespace {

// The simulated port's buffers, as large as the host port's.
constexpr std::size_t TX_CAPACITY = TX_BUFFER_SIZE;
constexpr std::size_t RX_CAPACITY = RX_BUFFER_SIZE;
// Virtual time starts on a Wednesday morning, far from the week's wrap.
constexpr std::int64_t START_TICK = 2 * HSEC_PER_DAY + 10 * 360'000;

}  // namespace

// Splits the tick count into weekday, hour, minute, second and hundredth. At virtual time 0 the
// count is two days and ten hours, which gives weekday 2 + 1 = 3 and 10:00:00.00.
LocalTime SimTime::local_now() {
    const std::int64_t t = START_TICK + world_.now();
    const std::int64_t in_week = t % HSEC_PER_WEEK;
    const std::int64_t in_day = in_week % HSEC_PER_DAY;
    return LocalTime{static_cast<int>(in_week / HSEC_PER_DAY) + 1,
                     static_cast<int>(in_day / 360'000), static_cast<int>(in_day / 6'000 % 60),
                     static_cast<int>(in_day / 100 % 60), static_cast<int>(in_day % 100)};
}

// A tick is a hundredth of a second, so 10,000,000 ns; readings between two ticks are equal.
std::int64_t SimTime::monotonic_ns() { return world_.now() * 10'000'000; }

void SimTime::idle() { world_.yield(end_); }

// ---- the port --------------------------------------------------------------

WorldLine::WorldLine(World& world, int end)
    : world_(world), end_(end), out_(world.out(end)), in_(world.in(end)) {}

// Here the other end runs meanwhile.
void WorldLine::wait() { world_.yield(end_); }

// Hands out at most what has arrived, so n may be larger than the buffer's content. Taking bytes
// without peek is what makes room again for move, which stops delivering when the buffer is full.
std::size_t WorldLine::take(std::uint8_t* out, std::size_t n, bool peek) {
    n = std::min(n, in_.rx.size());
    std::copy_n(in_.rx.begin(), n, out);
    if (!peek) in_.rx.erase(in_.rx.begin(), in_.rx.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// Only the port's own buffer counts, not the kernel's queue. The comparison keeps the unsigned
// subtraction from wrapping should the buffer hold more than its capacity, since put does not
// check the room itself.
std::size_t WorldLine::tx_room() const {
    const std::size_t used = out_.tx.size();
    return used < TX_CAPACITY ? TX_CAPACITY - used : 0;
}

void WorldLine::put(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) world_.written(end_, data[i]);
}

// Bytes not yet on the wire: those clear_tx can still take back plus those it cannot.
std::int32_t WorldLine::tx_pending() const {
    return static_cast<std::int32_t>(out_.tx.size() + out_.kernel.size());
}

void WorldLine::clear_tx() {
    out_.tx.clear();  // the kernel's queue stays: it is already out of reach
    // The parser must forget a frame whose rest was thrown away, or it would count the next
    // frame's bytes as the missing part of the old one.
    world_.cleared(end_);
}

bool WorldLine::clear_tx_but(std::size_t keep) {
    // The oldest bytes stay, as they go out first. Without the test a larger keep would make
    // resize add zero bytes to the stream.
    if (keep < out_.tx.size()) out_.tx.resize(keep);
    world_.cleared(end_);
    return true;
}

// Nobody is there: what is written is lost.
bool WorldLine::swallows() const { return !world_.carrier(end_); }

int WorldLine::modem_status() const { return world_.carrier(end_) && !closed_ ? MODEM_DCD : 0; }

// ---- the keyboard ------------------------------------------------------------

bool SimKeyboard::key_waiting() { return esc_at_ >= 0 && world_.now() >= esc_at_; }

int SimKeyboard::read_key() {
    if (!key_waiting()) return -1;
    esc_at_ = -1;
    return KEY_ESC;
}

// ---- the screen ----------------------------------------------------------------

void SimScreen::write(std::string_view text) {
    // Recognises messages by how one call's text begins, so the start line and the end line of a
    // file must each come in a single write.
    text_.append(text);
    if (!watching_) return;
    constexpr std::string_view getting = "Getting ";
    if (text.starts_with(getting)) {
        // Searches from the back, so a path that itself contains the separator stays whole.
        // "Getting a.txt, Size 12" has the separator at 13 and the prefix is 8 long, which leaves
        // the 5 characters "a.txt".
        const auto size = text.rfind(", Size ");
        if (size != std::string_view::npos) getting_.assign(text.substr(getting.size(), size - getting.size()));
    } else if (text.starts_with("\rEnd Of File") && !getting_.empty()) {
        std::ifstream in(getting_, std::ios::binary);
        // A file that cannot be opened is recorded as empty, and a second completion of the same
        // path replaces the first.
        completions_[getting_] = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
}

// ---- the world ---------------------------------------------------------------

const char* fault_kind_name(int kind) {
    // Indexed by the FAULT_ constants, so the order must follow theirs. Too few strings would
    // leave null pointers at the end of the table.
    static const char* const names[FAULT_KINDS] = {
        "bit errors",          "bursts",           "dropped bytes",         "inserted bytes",
        "stalls",              "scripted",         "heads onto the position", "0x01 in a damaged head",
        "stale frames onto the position", "FRAME_EOF behind a restart", "floods",
        "earlier calls' tails", "second receivers on the directory",
        "frames lost at a boundary", "frames late at a boundary", "FRAME_EOF behind the next header",
        "frames damaged at a boundary",
    };
    return kind >= 0 && kind < FAULT_KINDS ? names[kind] : "?";
}

World::World(const std::vector<LineSetup>& lines, std::uint64_t seed, std::ostream* trace,
             std::vector<std::int64_t> starts)
    : pairs_(lines.size()), trace_(trace), fibers_(2 * lines.size()), clocks_(2 * lines.size(), nullptr),
      key_at_(2 * lines.size(), -1), starts_(std::move(starts)) {
    // Ends without a start time begin at 0.
    starts_.resize(2 * lines.size(), 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Pair& p = pairs_[i];
        p.line = lines[i];
        // Ten bits on the line for a byte and a hundred ticks a second: 9600 bit/s gives 9.6 bytes
        // a tick.
        p.bytes_per_hsec = p.line.bit_rate / 1000.0;
        p.ab.faults = p.line.ab;
        p.ba.faults = p.line.ba;
        // Mixing in the pair's index gives each pair its own random numbers. It is 0 for the first
        // pair, whose faults therefore do not depend on how many pairs follow.
        const std::uint64_t mix = 0x9E3779B97F4A7C15ull * i;
        p.ab.rng = Rng(seed ^ 0xA5A5A5A5ull ^ mix);
        p.ba.rng = Rng(seed ^ 0x5A5A5A5A00ull ^ mix);
        const std::string tag = i == 0 ? "" : std::to_string(i);
        p.ab.name = "a>b" + tag;
        p.ba.name = "b>a" + tag;
        for (Direction* d : {&p.ab, &p.ba}) {
            const std::size_t n = d->faults.aimed.size();
            // These lists run parallel to faults.aimed: index i is the state of aim i in this
            // direction.
            d->aimed_done.assign(n, false);
            d->aimed_stage.assign(n, 0);
            d->aimed_target.assign(n, 0);
            d->aimed_left.assign(n, 0);
            d->aimed_frame.assign(n, -1);
            // Bytes held over from an earlier call are in the receive buffer before either end
            // runs; those of stale_line still have to cross the line in move.
            d->rx.insert(d->rx.end(), d->faults.stale_held.begin(), d->faults.stale_held.end());
            d->stale_left = static_cast<std::int64_t>(d->faults.stale_line.size());
            if (!d->faults.stale_held.empty() || d->stale_left > 0) d->count(FAULT_STALE_TAIL);
        }
    }
}

World::~World() = default;

// Works from the frames as they were written, so a block sent twice is listed twice, and the heads
// show none of the damage, which is kept apart in FrameInfo.
std::vector<SentBlock> World::sent_blocks(std::size_t pair) const {
    std::vector<SentBlock> out;
    const Direction& d = pairs_[pair].ab;
    for (const FrameInfo& f : d.frames) {
        if (!f.head_complete || f.head.type != FRAME_DATA || f.file < 0) continue;
        out.push_back({d.file_names[static_cast<std::size_t>(f.file)], f.head.offset, f.head.length, f.head.crc});
    }
    return out;
}

long World::faults() const {
    long by_kind[FAULT_KINDS] = {};
    count_faults(by_kind);
    long all = 0;
    for (long n : by_kind) all += n;
    return all;
}

// Adds to the caller's array, which must hold zeros or an earlier sum to build on.
void World::count_faults(long by_kind[]) const {
    for (const Pair& p : pairs_) {
        for (const Direction* d : {&p.ab, &p.ba}) {
            for (int k = 0; k < FAULT_KINDS; ++k) by_kind[k] += d->by_kind[k];
        }
    }
}

void World::hang_up(int pair) {
    Pair& p = pairs_[static_cast<std::size_t>(pair)];
    // A second hang-up does nothing, so run may call this for each pair whether or not its line
    // has already dropped.
    if (!p.carrier) return;
    p.carrier = false;
    if (trace_) *trace_ << "t=" << now_ << " carrier lost" << (pair ? " on pair " + std::to_string(pair) : "") << '\n';
    for (Direction* d : {&p.ab, &p.ba}) {
        // What has already arrived at the far end is not taken back.
        while (!d->wire.empty() && d->wire.front().arrives <= now_ && d->rx.size() < RX_CAPACITY) {
            d->rx.push_back(d->wire.front().byte);
            d->wire.pop_front();
        }
        // What had not arrived is lost in both directions. The receive buffers stay, so an end can
        // still read what reached it before the carrier went.
        d->tx.clear();
        d->kernel.clear();
        d->wire.clear();
        d->stale_left = 0;
    }
}

// ---- reading the streams -----------------------------------------------------

void World::written(int end, std::uint8_t byte) {
    Pair& p = pairs_[static_cast<std::size_t>(end / 2)];
    Direction& d = out(end);
    StreamParser& ps = d.parser;
    WireByte w{byte};
    // SOH opens a frame only between frames; inside one it is an ordinary byte. Bytes outside a
    // frame keep the tag -1 and pass the aimed faults untouched.
    if (ps.frame < 0 && byte == SOH) {
        ps.frame = static_cast<std::int32_t>(d.frames.size());
        d.frames.emplace_back();
        // A reply belongs to the file whose header came last.
        const Direction& names = end % 2 == 1 ? p.ab : d;
        d.frames.back().file = static_cast<int>(names.file_names.size()) - 1;
        ps.at = 0;
        // At first the frame is taken to be SOH and head alone. Once the head is complete its
        // length is added for the two types that carry a block.
        ps.end = static_cast<std::int32_t>(1 + FRAME_HEAD_SIZE);
        ps.text.clear();
    }
    if (ps.frame >= 0) {
        w.frame = ps.frame;
        w.at = ps.at;
        FrameInfo& f = d.frames[static_cast<std::size_t>(ps.frame)];
        if (ps.at >= 1 && ps.at <= static_cast<std::int32_t>(FRAME_HEAD_SIZE)) {
            ps.head[ps.at - 1] = byte;
            if (ps.at == static_cast<std::int32_t>(FRAME_HEAD_SIZE)) {
                f.head = decode_head(ps.head);
                f.head_complete = true;
                if (f.head.type == FRAME_FCB || f.head.type == FRAME_DATA) ps.end += f.head.length;
                // The receiver's answers: the first restart after a file
                // header accepts it, any later one asks for the stream again.
                if (end % 2 == 1 && f.head.type == FRAME_RESTART && f.head.magic == FRAME_MAGIC) {
                    // The count is read before it is raised, so the first restart after a header
                    // passes silently and the second is the first to reach restart_requested.
                    if (p.ab.restarts_seen++ > 0) restart_requested(p.ab, f.head.offset);
                }
            }
        } else if (ps.at > static_cast<std::int32_t>(FRAME_HEAD_SIZE) && f.head.type == FRAME_FCB) {
            ps.text.push_back(static_cast<char>(byte));
        }
        if (++ps.at >= ps.end) {
            if (f.head.type == FRAME_FCB && end % 2 == 0) {
                // The block starts with the name, a space and the size: "a.txt 1234" gives "a.txt"
                // and 1234. Without a space the whole text is the name and the size stays 0.
                const std::string name = ps.text.substr(0, ps.text.find(' '));
                long size = 0;
                const auto space = ps.text.find(' ');
                if (space != std::string::npos) size = std::strtol(ps.text.c_str() + space + 1, nullptr, 10);
                // A header that repeats the last name is a resend and gets no new entry, so the
                // file's index stays the same for the frames around it.
                if (d.file_names.empty() || d.file_names.back() != name) {
                    d.file_names.push_back(name);
                    d.file_sizes.push_back(static_cast<std::int32_t>(size));
                }
                // At its SOH the header was filed under the file before it; now that its name is
                // known it moves to its own.
                f.file = static_cast<int>(d.file_names.size()) - 1;
                d.restarts_seen = 0;
            }
            ps.frame = -1;
        }
    }
    d.tx.push_back(w);
}

// The unfinished frame's record stays in frames, because bytes already in the kernel's queue may
// still refer to it by index.
void World::cleared(int end) { out(end).parser.frame = -1; }

namespace {

// Wire bytes (SOH at 0) of the head's fields.
constexpr int TYPE_AT = 1, OFFSET_AT = 3, LENGTH_AT = 7, CRC_AT = 9, MAGIC_AT = 11;

// The low byte comes first on the wire: bit 9 flips bit 1 of the second byte. Being an XOR, it
// combines with other damage to the same byte, and the same flip made twice cancels out.
void flip16(FrameInfo& f, int at, int bit) {
    const unsigned mask = 1u << (bit & 15);
    f.flip[at] ^= static_cast<std::uint8_t>(mask & 0xFF);
    f.flip[at + 1] ^= static_cast<std::uint8_t>(mask >> 8);
}

// Makes the frame's offset read `target`.
void land_on(FrameInfo& f, std::int32_t target) {
    // The differing bits are the ones to flip, low byte first. From 0x1400 to 0x1000 the
    // difference is 0x0400, so only the second byte changes, by 0x04.
    const auto x = static_cast<std::uint32_t>(f.head.offset ^ target);
    for (int i = 0; i < 4; ++i) f.flip[OFFSET_AT + i] ^= static_cast<std::uint8_t>(x >> (8 * i));
}

}  // namespace

void World::plan_boundary(Direction& d, const std::vector<std::string>& names,
                          const std::vector<std::int32_t>& sizes, FrameInfo& f) {
    if (f.file < 0 || static_cast<std::size_t>(f.file) >= names.size()) return;
    const std::string& file = names[static_cast<std::size_t>(f.file)];
    for (std::size_t i = 0; i < d.faults.aimed.size(); ++i) {
        const Aimed& a = d.faults.aimed[i];
        if (d.aimed_done[i] || a.file != file) continue;
        if (a.kind == Aimed::Kind::eof_after_header) {
            // The stale end belongs to the previous file and carries its size, so the first file's
            // header has none to offer.
            if (f.head.type != FRAME_FCB || f.file == 0) continue;
            f.eofs_after = a.copies;
            f.eof_size = sizes[static_cast<std::size_t>(f.file - 1)];
            d.aimed_done[i] = true;
            continue;
        }
        if (a.kind != Aimed::Kind::frames_lost && a.kind != Aimed::Kind::frame_tail_late &&
            a.kind != Aimed::Kind::frames_damaged) {
            continue;
        }
        if (f.head.type != a.frame_type) continue;
        // For these kinds aimed_left counts upwards: how many matching frames have gone by.
        const int nth = d.aimed_left[i]++;
        // Here copies is a bit mask over the matching frames: 5, binary 101, hits the first and
        // the third. Frames from the seventeenth on are left alone.
        if (nth >= 16 || ((static_cast<unsigned>(a.copies) >> static_cast<unsigned>(nth)) & 1u) == 0) continue;
        if (a.kind == Aimed::Kind::frames_lost) {
            // One bit for SOH and one for each head byte. A block behind the head is not covered
            // by this mask.
            f.drop = static_cast<std::uint16_t>((1u << (1 + FRAME_HEAD_SIZE)) - 1);
            d.count(FAULT_FRAME_LOST);
        } else if (a.kind == Aimed::Kind::frames_damaged) {
            if (a.field == Aimed::Field::offset) {
                f.flip[OFFSET_AT + (a.bit & 31) / 8] ^= static_cast<std::uint8_t>(1u << ((a.bit & 31) % 8));
            } else {
                flip16(f, CRC_AT, a.bit);
            }
            d.count(FAULT_FRAME_DAMAGED);
        } else {
            // The line stops behind the last but one byte of the head, so the receiver holds an
            // unfinished head until the stall is over.
            f.stall_after = static_cast<std::int32_t>(FRAME_HEAD_SIZE) - 1;
            f.stall_hsec = a.hsec;
            d.count(FAULT_FRAME_LATE);
        }
    }
}

void World::plan(Direction& d, std::int32_t frame) {
    FrameInfo& f = d.frames[static_cast<std::size_t>(frame)];
    // Set before the early return, so a frame without aims is not planned again for each of its
    // bytes.
    f.planned = true;
    if (f.head.type != FRAME_DATA || f.file < 0) return;
    const std::string& file = d.file_names[static_cast<std::size_t>(f.file)];
    std::uint8_t wire[1 + FRAME_HEAD_SIZE];
    encode_bare_frame(f.head, wire);
    for (std::size_t i = 0; i < d.faults.aimed.size(); ++i) {
        const Aimed& a = d.faults.aimed[i];
        if (d.aimed_done[i] || a.file != file) continue;
        int& stage = d.aimed_stage[i];
        if (stage == 0) {
            // An aim starts at the first data frame at or beyond its position; that frame's offset
            // is remembered as the place where the receiver will be stuck.
            if (f.head.offset < a.at || d.aimed_frame[i] >= 0) continue;
            d.aimed_frame[i] = frame;
            d.aimed_target[i] = f.head.offset;
            stage = 1;
            if (a.kind == Aimed::Kind::head_onto_position) {
                switch (a.field) {
                case Aimed::Field::magic: flip16(f, MAGIC_AT, a.bit); break;
                case Aimed::Field::type: flip16(f, TYPE_AT, a.bit); break;
                case Aimed::Field::length: flip16(f, LENGTH_AT, a.bit); break;
                case Aimed::Field::crc: flip16(f, CRC_AT, a.bit); break;
                case Aimed::Field::offset: break;  // the aim lands it there anyway
                case Aimed::Field::cut:
                    // The head's last bytes go missing: the block's first
                    // ones take their place.
                    for (int k = 0; k < a.bit; ++k) f.drop |= static_cast<std::uint16_t>(1u << (12 - k));
                    break;
                }
                if (a.soh_at >= 1 && a.soh_at <= 12) {
                    // XOR with the byte's own value and SOH makes it read SOH. The assignment
                    // replaces a field flip already planned for that byte, which would otherwise
                    // spoil the result.
                    f.flip[a.soh_at] = static_cast<std::uint8_t>(wire[a.soh_at] ^ SOH);
                    d.count(FAULT_SOH_IN_HEAD);
                } else {
                    d.count(FAULT_HEAD_ONTO_POSITION);
                }
            } else {
                // A block byte, or the CRC of an empty block.
                if (f.head.length > 0) {
                    f.block_flip_at = static_cast<std::int32_t>(d.rng.below(f.head.length));
                    f.block_flip = static_cast<std::uint8_t>(1u << d.rng.below(8));
                } else {
                    flip16(f, CRC_AT, 0);
                }
                // The counter's meaning depends on the kind: FRAME_EOF copies still to send, or
                // frames to let pass before one is made to land.
                d.aimed_left[i] = a.kind == Aimed::Kind::eof_behind_restart ? a.copies : a.nth;
                d.count(a.kind == Aimed::Kind::eof_behind_restart ? FAULT_EOF_BEHIND_RESTART
                                                                  : FAULT_STALE_ONTO_POSITION);
                if (a.kind == Aimed::Kind::eof_behind_restart && a.copies == 0) d.aimed_done[i] = true;
            }
            // The frame that starts an aim must not also be taken for its follow-up below.
            continue;
        }
        if (a.kind == Aimed::Kind::head_onto_position && stage == 1) {
            // The next data frame of the file reads where the receiver is.
            if (f.head.offset != d.aimed_target[i]) land_on(f, d.aimed_target[i]);
            d.aimed_done[i] = true;
        } else if (a.kind == Aimed::Kind::stale_onto_position && stage == 2 &&
                   f.head.offset != d.aimed_target[i]) {
            // Tested before it is lowered: 0 hits the first frame that is off the target, 2 lets
            // two pass and hits the third.
            if (d.aimed_left[i]-- == 0) {
                land_on(f, d.aimed_target[i]);
                d.count(FAULT_STALE_ONTO_POSITION);
                d.aimed_done[i] = true;
            }
        }
    }
}

void World::restart_requested(Direction& d, std::int32_t offset) {
    if (d.file_names.empty()) return;
    for (std::size_t i = 0; i < d.faults.aimed.size(); ++i) {
        const Aimed& a = d.faults.aimed[i];
        // Only aims already begun on the newest file react to a restart.
        if (d.aimed_done[i] || d.aimed_stage[i] == 0 || a.file != d.file_names.back()) continue;
        if (a.kind == Aimed::Kind::stale_onto_position && d.aimed_stage[i] == 1) {
            // The receiver has now named the position it waits at, which replaces the one noted
            // when the block was damaged. From here on plan looks for a frame to land on it.
            d.aimed_stage[i] = 2;
            d.aimed_target[i] = offset;
        } else if (a.kind == Aimed::Kind::eof_behind_restart && d.aimed_left[i] > 0) {
            d.pending_eof_size = d.file_sizes.back();
            // Either the stale end waits for the data frame at the requested offset, or it goes in
            // at the next frame boundary.
            if (a.before_resend) {
                d.pending_eof_before = offset;
            } else {
                ++d.pending_eofs;
            }
            if (--d.aimed_left[i] == 0) d.aimed_done[i] = true;
        }
    }
}

// Goes straight onto the wire, past the port, the kernel's queue and the random faults, and uses
// no line credit.
void World::put_frame(Pair& p, Direction& d, const FrameHead& head) {
    std::uint8_t bytes[FRAME_BARE_SIZE];
    encode_bare_frame(head, bytes);
    for (std::uint8_t b : bytes) d.wire.push_back({now_ + p.line.latency_hsec, b});
    d.count(FAULT_EOF_BEHIND_RESTART);
}

// These copies were counted when aim scheduled them, so they are not counted again here.
void World::put_stale_eofs(Direction& d, std::int64_t arrives) {
    for (; d.idle_eofs > 0; --d.idle_eofs) {
        std::uint8_t bytes[FRAME_BARE_SIZE];
        encode_bare_frame(make_head(FRAME_EOF, d.pending_eof_size), bytes);
        for (std::uint8_t e : bytes) d.wire.push_back({arrives, e});
    }
}

bool World::aim(Pair& p, Direction& d, WireByte& b) {
    // A stale FRAME_EOF goes in between frames.
    const bool boundary = b.frame < 0 || b.at == 0;
    if (boundary) put_stale_eofs(d, now_ + p.line.latency_hsec);
    if (boundary && d.pending_eofs > 0) {
        for (; d.pending_eofs > 0; --d.pending_eofs) put_frame(p, d, make_head(FRAME_EOF, d.pending_eof_size));
    }
    if (b.frame < 0) return false;
    FrameInfo& f = d.frames[static_cast<std::size_t>(b.frame)];
    // Compares the offset as written, not as damaged, and must come before the SOH is sent so that
    // the stale frame ends where the resent one begins.
    if (b.at == 0 && d.pending_eof_before >= 0 && f.head_complete && f.head.type == FRAME_DATA &&
        f.head.offset == d.pending_eof_before) {
        put_frame(p, d, make_head(FRAME_EOF, d.pending_eof_size));
        d.pending_eof_before = -1;
    }
    // Planning waits until the head is known and then happens once. Replies look up their file in
    // the sender's lists, as only the sender writes file headers.
    if (!f.planned && f.head_complete) {
        const bool reply = &d == &p.ba;
        plan_boundary(d, reply ? p.ab.file_names : d.file_names, reply ? p.ab.file_sizes : d.file_sizes, f);
        plan(d, b.frame);
    }
    if (!f.planned) return false;
    if (f.stall_after == b.at) d.stalled_until = now_ + f.stall_hsec;
    if (f.eofs_after > 0 && b.at + 1 == static_cast<std::int32_t>(1 + FRAME_HEAD_SIZE) + f.head.length) {
        // This is the frame's last byte and it is not on the wire yet. The copies are only noted
        // here, and go out at the next boundary or when the line falls idle, so they land behind
        // it.
        d.idle_eofs += f.eofs_after;
        d.pending_eof_size = f.eof_size;
        for (int k = 0; k < f.eofs_after; ++k) d.count(FAULT_EOF_AFTER_HEADER);
        f.eofs_after = 0;
    }
    if (b.at <= static_cast<std::int32_t>(FRAME_HEAD_SIZE)) {
        b.value ^= f.flip[b.at];
        return ((static_cast<unsigned>(f.drop) >> static_cast<unsigned>(b.at)) & 1u) != 0;
    }
    if (b.at - static_cast<std::int32_t>(1 + FRAME_HEAD_SIZE) == f.block_flip_at) b.value ^= f.block_flip;
    return false;
}

void World::resume(int end) {
    Fiber& f = fibers_[static_cast<std::size_t>(end)];
    if (f.done()) return;
    // Valid only while the fiber runs; yield finds the fiber to suspend through it and must not be
    // called from the scheduler itself.
    running_ = end;
    f.resume();
    running_ = -1;
}

void World::yield(int end) {
    (void)end;
    fibers_[static_cast<std::size_t>(running_)].yield();
}

void World::move(Pair& p, Direction& d, bool sender_side) {
    if (!p.carrier) return;
    // The kernel takes what it can from the port's buffer.
    while (d.kernel.size() < static_cast<std::size_t>(p.line.kernel_queue) && !d.tx.empty()) {
        d.kernel.push_back(d.tx.front());
        d.tx.pop_front();
    }
    const bool stalled = d.stalled_until > now_;
    // The fraction left over carries into the next tick: at 9.6 bytes a tick the first sends 9 and
    // keeps 0.6, the second has 10.2 and sends 10.
    d.credit += p.bytes_per_hsec;
    Faults& f = d.faults;
    const std::int64_t arrives = now_ + p.line.latency_hsec;
    while (!stalled && d.credit >= 1.0) {
        // The earlier call's bytes still on the line come first.
        if (d.stale_left > 0) {
            // Counts down from the full size, so the bytes go out in order: of 5 bytes, 5 left is
            // index 0 and 1 left is index 4.
            d.wire.push_back({arrives, f.stale_line[f.stale_line.size() - static_cast<std::size_t>(d.stale_left)]});
            --d.stale_left;
            d.credit -= 1.0;
            continue;
        }
        if (d.flooding(now_)) {
            if (d.flood_sent++ == 0) d.count(FAULT_FLOOD);
            // Each flood byte takes the place of one the end wrote, oldest first. Neither flood
            // nor stale bytes raise bytes_sent, so scripted positions and the hang-up point count
            // the end's own bytes only.
            std::deque<WireByte>& lost = d.kernel.empty() ? d.tx : d.kernel;
            if (!lost.empty()) lost.pop_front();
            d.wire.push_back({arrives, static_cast<std::uint8_t>(d.rng.next())});
            d.credit -= 1.0;
            continue;
        }
        if (d.kernel.empty() && d.tx.empty()) {
            // A stale end behind a header goes as soon as the line is free.
            put_stale_eofs(d, arrives);
            break;
        }
        // The kernel's bytes are older than the port's, so they must go first. Once they run out
        // within a tick, the port's buffer feeds the line directly.
        std::deque<WireByte>& from = d.kernel.empty() ? d.tx : d.kernel;
        WireByte w = from.front();
        from.pop_front();
        d.credit -= 1.0;
        ++d.bytes_sent;
        // Aimed faults come first, while the byte still has its frame tag; the random ones below
        // work on the bare value.
        bool keep = !aim(p, d, w);
        std::uint8_t b = w.value;
        if (d.burst_left > 0) {
            --d.burst_left;
            b = static_cast<std::uint8_t>(d.rng.next());
        } else if (d.rng.chance(f.burst_rate)) {
            // The byte that sets off a burst passes unharmed; the burst_length bytes after it are
            // replaced by noise.
            d.burst_left = f.burst_length;
            d.count(FAULT_BURST);
        }
        for (const Faults::AtByte& at : f.at_bytes) {
            // Scripted positions count from 0, and bytes_sent has already been raised for this
            // byte.
            if (at.byte != d.bytes_sent - 1) continue;
            b ^= at.flip;
            if (at.stall_hsec > 0) d.stalled_until = now_ + at.stall_hsec;
            d.count(FAULT_AT_BYTE);
        }
        if (d.rng.chance(f.bit_error_rate * 8)) {
            b ^= static_cast<std::uint8_t>(1u << d.rng.below(8));
            d.count(FAULT_BIT_ERROR);
        }
        if (d.rng.chance(f.drop_rate)) {
            keep = false;
            d.count(FAULT_DROP);
        }
        if (keep) d.wire.push_back({arrives, b});
        if (d.rng.chance(f.insert_rate)) {
            d.wire.push_back({arrives, static_cast<std::uint8_t>(d.rng.next())});
            d.count(FAULT_INSERT);
        }
        if (d.rng.chance(f.stall_rate)) {
            d.stalled_until = now_ + f.stall_hsec;
            d.count(FAULT_STALL);
        }
        if (d.stalled_until > now_) break;
        if (sender_side && p.line.hangup_at_byte >= 0 && d.bytes_sent >= p.line.hangup_at_byte) {
            // The hang-up empties the very queues this loop works on, so nothing may follow it but
            // the return.
            hang_up(static_cast<int>(&p - pairs_.data()));
            return;
        }
    }
    // Credit is not saved up while the line has nothing to send.
    if (d.credit > p.bytes_per_hsec + 1.0) d.credit = p.bytes_per_hsec + 1.0;
    std::size_t delivered = 0;
    // Looks only at the front, which works because bytes are queued in order of arrival: latency
    // is fixed for a pair. With a full receive buffer the rest waits on the wire and is not lost.
    while (!d.wire.empty() && d.wire.front().arrives <= now_ && d.rx.size() < RX_CAPACITY) {
        d.rx.push_back(d.wire.front().byte);
        d.wire.pop_front();
        ++delivered;
    }
    if (trace_ && delivered > 0) {
        *trace_ << "t=" << now_ << ' ' << d.name << ' ' << delivered << ':';
        const std::size_t show = delivered < 16 ? delivered : 16;
        static const char* hex = "0123456789abcdef";
        // The bytes just delivered are the last ones in the buffer, behind any the end has not
        // read yet.
        for (std::size_t i = d.rx.size() - delivered; i < d.rx.size() - delivered + show; ++i) {
            *trace_ << ' ' << hex[d.rx[i] >> 4] << hex[d.rx[i] & 15];
        }
        if (show < delivered) *trace_ << " ...";
        *trace_ << '\n';
    }
}

void World::tick() {
    ++now_;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        // The line stands still until the earlier of its two ends starts, so leftovers of an
        // earlier call are not sent before anyone is there.
        if (now_ < std::min(starts_[2 * i], starts_[2 * i + 1])) continue;
        move(p, p.ab, true);
        move(p, p.ba, false);
    }
}

// The earliest time at which the end may find something new. Too late a value would make it miss
// an event, while one too early only costs a round, hence the next tick as the default.
std::int64_t World::wake_of(int end) const {
    std::int64_t wake = now_ + 1;
    if (fibers_[static_cast<std::size_t>(end)].done()) return INT64_MAX;
    if (!started(end)) return starts_[static_cast<std::size_t>(end)];
    if (const Clock* clock = clocks_[static_cast<std::size_t>(end)]) {
        std::int32_t deadline = 0;
        if (clock->watched(deadline)) {
            Clock copy = *clock;  // reading the clock does not change it
            const std::int32_t left = elapsed_hsec(copy.now_hsec(0), deadline);
            if (left > 1) wake = now_ + left;
        }
    }
    const std::int64_t key = key_at_[static_cast<std::size_t>(end)];
    if (key >= 0 && key > now_ && key < wake) wake = key;
    const Pair& p = pairs_[static_cast<std::size_t>(end / 2)];
    for (const Direction* d : {&p.ab, &p.ba}) {
        // The ends must be awake when a flood begins, so a jump may not pass its start.
        const std::int64_t flood = d->faults.flood.from_hsec;
        if (flood > now_ && flood < wake) wake = flood;
    }
    return wake;
}

bool World::run(std::vector<std::function<void()>> ends, std::int64_t limit, std::int64_t grace) {
    const int n = static_cast<int>(ends.size());
    for (int e = 0; e < n; ++e) {
        fibers_[static_cast<std::size_t>(e)].prepare(std::move(ends[static_cast<std::size_t>(e)]));
    }
    auto all_done = [&] {
        for (int e = 0; e < n; ++e) {
            if (!fibers_[static_cast<std::size_t>(e)].done()) return false;
        }
        return true;
    };
    const std::int64_t hard_end = limit + grace;
    while (!all_done()) {
        // Ends run in the order of their numbers within the same tick, which keeps a run
        // repeatable.
        for (int e = 0; e < n; ++e) {
            if (started(e)) resume(e);
        }
        if (all_done()) break;
        // The lines are dropped once, after the ends had their turn at this tick. The ends then
        // see the carrier gone and have the grace period to finish.
        if (now_ >= limit && !limit_reached_) {
            limit_reached_ = true;
            for (std::size_t p = 0; p < pairs_.size(); ++p) hang_up(static_cast<int>(p));
        }
        if (now_ >= hard_end) return false;
        // Every end waits. With nothing on its way, time may jump to the
        // first moment one of them has something to look at.
        std::int64_t next = now_ + 1;
        bool quiet = true;
        for (const Pair& p : pairs_) {
            if (p.carrier && (p.ab.in_transit(now_) || p.ba.in_transit(now_))) quiet = false;
        }
        if (quiet) {
            // The jump goes to the earliest wake time of all ends, but at least one tick on and
            // not past the hard end. The ticks between are still run one by one; only the ends are
            // not resumed.
            next = INT64_MAX;
            for (int e = 0; e < n; ++e) next = std::min(next, wake_of(e));
            if (next == INT64_MAX || next <= now_) next = now_ + 1;
            if (next > hard_end) next = hard_end;
        }
        while (now_ < next) tick();
    }
    return true;
}

}  // namespace qtrak::sim
