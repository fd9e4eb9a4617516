// qtrak-sim: seeded runs of the real sender against the real receiver on a
// simulated line under a virtual clock, with invariants checked after each.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: qtrak-sim --seeds N [--first S] [--jobs J]\n"
                 "       qtrak-sim --seed S [-v] [--keep] [--quick SR]\n"
                 "  --quick SR: the seed's run with /Q on the sender (S) and receiver (R) as 0 or 1\n");
}

// strtoull would turn "-1" into the largest value instead of failing, hence the look at the first
// character. The end pointer must reach the terminator, so "12x" fails. Unlike the result, out may
// have been written even on failure.
bool parse_u64(const char* text, std::uint64_t& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && text[0] != '-';
}

// Totals of one worker, passed back through a pipe as one line.
struct Totals {
    // The order of the fields is the format of the pipe: to_array and add must walk them alike,
    // and main relies on failed being at index 1.
    std::uint64_t passed = 0, failed = 0, faults = 0, completed = 0, virtual_hsec = 0, collisions = 0;
    std::uint64_t rival_completed = 0, collisions_aimed = 0;
    std::uint64_t by_kind[qtrak::sim::FAULT_KINDS] = {};
    // Seeds that drew each kind, and of those the ones that failed.
    std::uint64_t seeds_with[qtrak::sim::FAULT_KINDS] = {};
    std::uint64_t failed_with[qtrak::sim::FAULT_KINDS] = {};

    // Eight single totals plus three for each fault kind. A new total must be counted here as well
    // as added to both lists below, or the arrays no longer fit.
    static constexpr std::size_t FIELDS = 8 + 3 * qtrak::sim::FAULT_KINDS;
    void to_array(std::uint64_t out[FIELDS]) const {
        std::uint64_t* p = out;
        for (std::uint64_t v : {passed, failed, faults, completed, virtual_hsec, collisions, rival_completed,
                                collisions_aimed}) {
            *p++ = v;
        }
        for (int k = 0; k < qtrak::sim::FAULT_KINDS; ++k) {
            *p++ = by_kind[k];
            *p++ = seeds_with[k];
            *p++ = failed_with[k];
        }
    }
    // Adds to the current values instead of replacing them, so main can fold in one worker after
    // another.
    void add(const std::uint64_t in[FIELDS]) {
        const std::uint64_t* p = in;
        for (std::uint64_t* v : {&passed, &failed, &faults, &completed, &virtual_hsec, &collisions, &rival_completed,
                                 &collisions_aimed}) {
            *v += *p++;
        }
        for (int k = 0; k < qtrak::sim::FAULT_KINDS; ++k) {
            by_kind[k] += *p++;
            seeds_with[k] += *p++;
            failed_with[k] += *p++;
        }
    }
};

// The process id keeps simultaneous runs apart. main calls this before it forks, so the workers
// share one root. An empty TMPDIR is treated like an unset one.
std::string work_root() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/qtrak-sim-" + std::to_string(::getpid());
}

// Runs every seed of [first, first+count) with index % jobs == slot;
// failures go to `out` as they happen.
Totals run_slice(std::uint64_t first, std::uint64_t count, unsigned jobs, unsigned slot,
                 const std::string& root, std::FILE* out) {
    Totals t;
    // Interleaves the seeds among the workers: with first 1, count 10 and jobs 4, slot 2 takes i =
    // 2 and 6, which are seeds 3 and 7. A slot at or beyond count runs nothing and returns zeros.
    for (std::uint64_t i = slot; i < count; i += jobs) {
        const std::uint64_t seed = first + i;
        const qtrak::sim::Scenario s = qtrak::sim::draw_scenario(seed);
        // The seed names the directory, so workers under the same root do not get in each other's
        // way.
        const auto report = qtrak::sim::run_scenario(s, root + "/" + std::to_string(seed), nullptr);
        t.faults += static_cast<std::uint64_t>(report.faults);
        t.completed += static_cast<std::uint64_t>(report.completed);
        t.virtual_hsec += static_cast<std::uint64_t>(report.virtual_hsec);
        t.collisions += static_cast<std::uint64_t>(report.crc_collisions);
        t.collisions_aimed += static_cast<std::uint64_t>(report.crc_collisions_aimed);
        t.rival_completed += static_cast<std::uint64_t>(report.rival_completed);
        for (int k = 0; k < qtrak::sim::FAULT_KINDS; ++k) {
            t.by_kind[k] += static_cast<std::uint64_t>(report.by_kind[k]);
            // Counts the seed once per kind, however many faults of that kind it had. A failed
            // seed is charged to each kind it drew, so the failed_with figures can add up to more
            // than failed.
            if (report.by_kind[k] > 0) {
                ++t.seeds_with[k];
                if (!report.passed) ++t.failed_with[k];
            }
        }
        if (report.passed) {
            ++t.passed;
            continue;
        }
        ++t.failed;
        std::fprintf(out, "seed %" PRIu64 " failed: %s\n", seed, qtrak::sim::describe(s).c_str());
        for (const auto& f : report.failures) std::fprintf(out, "  %s\n", f.c_str());
        std::fprintf(out, "reproduce with --seed=%" PRIu64 "\n", seed);
        // Shows the failure at once even when stdout is a file or a pipe and therefore fully
        // buffered.
        std::fflush(out);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seeds = 0, first = 1, one = 0, jobs = 1;
    bool have_seeds = false, have_one = false, verbose = false, keep = false;
    std::string quick;  // "SR", each 0 or 1: the pairing to run one seed in
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const auto eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Takes the text after '=' if there was any, otherwise the next argument. With none left
        // the value stays empty and parse_u64 fails, which leads to the usage text.
        auto take = [&](std::uint64_t& out) {
            if (value.empty() && i + 1 < argc) value = argv[++i];
            return parse_u64(value.c_str(), out);
        };
        bool ok = true;
        if (arg == "--seeds") {
            ok = take(seeds) && seeds > 0;
            have_seeds = true;
        } else if (arg == "--first") {
            ok = take(first);
        } else if (arg == "--jobs") {
            ok = take(jobs) && jobs > 0 && jobs <= 256;
        } else if (arg == "--seed") {
            ok = take(one);
            have_one = true;
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--quick") {
            if (value.empty() && i + 1 < argc) value = argv[++i];
            quick = value;
            ok = quick.size() == 2 && (quick[0] == '0' || quick[0] == '1') && (quick[1] == '0' || quick[1] == '1');
        } else {
            ok = false;
        }
        if (!ok) {
            usage();
            return 2;
        }
    }
    // Equal flags mean that both modes were asked for or neither; exactly one is needed.
    if (have_seeds == have_one) {
        usage();
        return 2;
    }

    const std::string root = work_root();
    if (have_one) {
        qtrak::sim::Scenario s = qtrak::sim::draw_scenario(one);
        // Overrides the two flags after the draw, so the rest of the scenario stays as the seed
        // made it. "10" means quick on the sender and not on the receiver.
        if (!quick.empty()) {
            s.sender_quick = quick[0] == '1';
            s.receiver_quick = quick[1] == '1';
        }
        const auto report = qtrak::sim::run_scenario(s, root + "/" + std::to_string(one),
                                                     verbose ? &std::cout : nullptr, keep);
        if (!keep) std::filesystem::remove_all(root);
        for (const auto& f : report.failures) std::printf("  %s\n", f.c_str());
        if (!report.passed) std::printf("reproduce with --seed=%" PRIu64 "\n", one);
        std::printf("%d passed, %d failed\n", report.passed ? 1 : 0, report.passed ? 0 : 1);
        return report.passed ? 0 : 1;
    }

    const auto start = std::chrono::steady_clock::now();
    Totals all;
    // A single job runs in this process, without a fork or a pipe.
    if (jobs == 1) {
        all = run_slice(first, seeds, 1, 0, root, stdout);
    } else {
        std::vector<std::pair<pid_t, int>> workers;
        // Starts all the workers before reading from any, so that they run side by side.
        for (unsigned k = 0; k < jobs; ++k) {
            int fds[2];
            if (::pipe(fds) != 0) return 2;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[0]);
                // Each worker gets the full seed range and picks its own share through slot k.
                const Totals t = run_slice(first, seeds, static_cast<unsigned>(jobs), k, root, stdout);
                std::uint64_t fields[Totals::FIELDS];
                t.to_array(fields);
                std::string line;
                for (std::uint64_t v : fields) line += std::to_string(v) + ' ';
                line += '\n';
                (void)!::write(fds[1], line.data(), line.size());
                // _exit does not flush stdio buffers, so this has to be done by hand. It also
                // skips the exit handlers and static destructors inherited from the parent.
                std::fflush(stdout);
                ::_exit(0);
            }
            ::close(fds[1]);
            // The parent has just closed its copy of the write end; while that was open, the read
            // loop below would never see end of file. Closing it before the next fork also keeps
            // it out of later workers.
            workers.emplace_back(pid, fds[0]);
        }
        for (auto& [pid, fd] : workers) {
            // The pipe is drained to end of file before waitpid, so a worker cannot hang on a full
            // pipe while the parent waits for it to exit. Workers are read in starting order; one
            // that finishes early leaves its line in its pipe.
            std::string text;
            char buf[512];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            std::uint64_t fields[Totals::FIELDS] = {};
            std::size_t got = 0;
            const char* at = text.c_str();
            char* end = nullptr;
            while (got < Totals::FIELDS) {
                errno = 0;
                const std::uint64_t v = std::strtoull(at, &end, 10);
                // No progress means that no number is left, as with the empty text of a worker
                // that ended before writing.
                if (end == at || errno != 0) break;
                fields[got++] = v;
                at = end;
            }
            // An incomplete line is counted as one failed seed, so the run cannot end with status
            // 0. The fields that did arrive are still added, except that the failed count is
            // replaced by 1.
            if (got != Totals::FIELDS) {
                std::printf("a worker died (status %d)\n", status);
                fields[1] = 1;
            }
            all.add(fields);
        }
    }
    // Comes after every worker has been waited for, since they work in directories under this
    // root.
    std::filesystem::remove_all(root);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // virtual_hsec is in hundredths of a second, and 360000 of those make an hour: 720000 prints
    // as 2.0 h.
    std::printf("%" PRIu64 " seeds in %.1f s: %" PRIu64 " faults injected, %" PRIu64
                " files completed, %.1f h of virtual time, %" PRIu64
                " damaged blocks that kept their CRC-16\n",
                seeds, secs, all.faults, all.completed, static_cast<double>(all.virtual_hsec) / 360000.0,
                all.collisions);
    if (all.collisions_aimed > 0) {
        std::printf("%" PRIu64 " of those blocks in seeds with aimed faults or a second writer\n",
                    all.collisions_aimed);
    }
    if (all.rival_completed > 0) {
        std::printf("%" PRIu64 " files completed by the rival pairs\n", all.rival_completed);
    }
    std::printf("faults by kind (injected, seeds that drew it, of those failed):\n");
    for (int k = 0; k < qtrak::sim::FAULT_KINDS; ++k) {
        // Kinds that no seed drew are left out of the table.
        if (all.seeds_with[k] == 0) continue;
        std::printf("  %-34s %10" PRIu64 " %9" PRIu64 " %7" PRIu64 "\n", qtrak::sim::fault_kind_name(k),
                    all.by_kind[k], all.seeds_with[k], all.failed_with[k]);
    }
    std::printf("%" PRIu64 " passed, %" PRIu64 " failed\n", all.passed, all.failed);
    // Status 1 means that a seed failed or a worker was lost; 2 is kept for bad arguments and a
    // pipe that could not be made.
    return all.failed == 0 ? 0 : 1;
}
