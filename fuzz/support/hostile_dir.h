// An upload directory set up to trap a receiver that follows links, writes
// through a directory, or steps out of the directory, made once per process:
//
//   <base>/outside/target.txt    the file a link points at; must never change
//   <base>/up/                   the upload directory
//       LINK.TXT  -> ../outside/target.txt
//       DANGLE.TXT -> ../outside/made-through-link   (must never appear)
//       LINKDIR   -> ../outside
//       DIR.TXT/                 a directory named like a file
//       PART1.TXT, PART2.ZIP, FULL.DAT   partial and whole files with stamps
//   <base>/logs/                 the run's transfer log and DSZ log (DSZLOG)
//
// After each input check() verifies that nothing changed outside up/, that
// the links are still the same links and that up/ holds no directory it did
// not hold; reset() then puts up/ back cheaply (new files removed, the
// partial files rewritten only when they changed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/files.h"

namespace qtrak::fuzz {

struct Seeded {
    std::string name;
    std::string content;
    DosStamp stamp;
};

class HostileDir {
public:
    // The one per process; made on first use, removed at exit.
    static HostileDir& get();

    const std::string& upload_dir() const { return upload_; }  // ends in '/'
    const std::string& log_path() const { return log_; }
    const std::vector<Seeded>& seeded() const { return seeded_; }
    DosStamp target_stamp() const { return target_stamp_; }

    void check() const;
    void reset();

private:
    HostileDir();

    std::string base_;
    std::string upload_;
    std::string log_;
    std::string dsz_log_;
    std::vector<Seeded> seeded_;
    DosStamp target_stamp_;
};

// The stamps the seeded files carry, for a seed corpus to announce.
constexpr DosStamp PART1_STAMP{(40u << 9) | (1u << 5) | 15u, (12u << 11) | (30u << 5) | 0u};
constexpr DosStamp PART2_STAMP{(15u << 9) | (6u << 5) | 1u, (8u << 11) | (0u << 5) | 10u};
constexpr DosStamp FULL_STAMP{(44u << 9) | (3u << 5) | 3u, (23u << 11) | (59u << 5) | 29u};
constexpr DosStamp TARGET_STAMP{(42u << 9) | (2u << 5) | 2u, (2u << 11) | (2u << 5) | 2u};

}  // namespace qtrak::fuzz
