// The DSZ log: the line layout, how a BBS reads it back, one whole line per
// append when nodes write at once, and logs that cannot be written.
#include "session/dszlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

struct LineCase {
    const char* what;
    DszRecord record;
    const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class DszLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(DszLineTest, HasDszLayout) {
    EXPECT_EQ(dszlog_line(GetParam().record), std::string(GetParam().line) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Dszlog, DszLineTest,
    ::testing::Values(
        LineCase{"received_usual_sizes_keep_dsz_columns",
                 {DSZ_RECEIVED, 46532, 2400, 234, 0, 8192, "/up/DSZ.ZIP"},
                 "Z  46532  2400 bps  234 cps   0 errors     0 8192 /up/DSZ.ZIP -1"},
        LineCase{"sent", {DSZ_SENT, 123456, 38400, 3600, 2, 8192, "files/FILE.ZIP"},
                 "z 123456 38400 bps 3600 cps   2 errors     0 8192 files/FILE.ZIP -1"},
        LineCase{"wide_numbers_push_columns_but_stay_apart",
                 {DSZ_RECEIVED, 5'000'000'000LL, 115200, 11520, 1234, 8192, "/up/BIG.ISO"},
                 "Z 5000000000 115200 bps 11520 cps 1234 errors     0 8192 /up/BIG.ISO -1"},
        LineCase{"error_carries_the_bytes_that_went_through",
                 {DSZ_ERROR, 16384, 9600, 900, 6, 8192, "/up/PART.ZIP"},
                 "E  16384  9600 bps  900 cps   6 errors     0 8192 /up/PART.ZIP -1"},
        LineCase{"lost_line", {DSZ_LOST_LINE, 8192, 14400, 1400, 0, 8192, "A.ZIP"},
                 "L   8192 14400 bps 1400 cps   0 errors     0 8192 A.ZIP -1"},
        LineCase{"skipped", {DSZ_SKIPPED, 0, 28800, 0, 0, 8192, "/up/HAVE.ZIP"},
                 "s      0 28800 bps    0 cps   0 errors     0 8192 /up/HAVE.ZIP -1"},
        LineCase{"negative_figures_show_as_zero", {DSZ_ERROR, -5, -1, -3, -2, -1, "X"},
                 "E      0     0 bps    0 cps   0 errors     0    0 X -1"},
        LineCase{"control_characters_in_a_name_cannot_break_the_line",
                 {DSZ_SENT, 10, 2400, 10, 0, 8192, "evil\r\nZ 1 2 bps\t\x7f"},
                 "z     10  2400 bps   10 cps   0 errors     0 8192 evil??Z 1 2 bps?? -1"},
        LineCase{"empty_name_keeps_the_field", {DSZ_SENT, 1, 2400, 1, 0, 8192, ""},
                 "z      1  2400 bps    1 cps   0 errors     0 8192 ? -1"}),
    [](const auto& p) { return std::string(p.param.what); });

// How BBS software reads a DSZ log line: blank-separated fields, and the
// rule that 0 bytes or a code of E, L or s means the file did not go
// through.
struct ReadBack {
    bool parsed = false;
    char code = 0;
    long long bytes = -1;
    long rate = -1;
    long cps = -1;
    int errors = -1;
    int block = -1;
    std::string name;
    long serial = 0;
    bool transferred = false;
};

ReadBack read_back(const std::string& line) {
    ReadBack r;
    std::istringstream in(line);
    std::string code, bps, cps_word, errors_word;
    int flows = -1;
    if (!(in >> code >> r.bytes >> r.rate >> bps >> r.cps >> cps_word >> r.errors >> errors_word >>
          flows >> r.block >> r.name >> r.serial)) {
        return r;
    }
    std::string rest;
    r.parsed = code.size() == 1 && bps == "bps" && cps_word == "cps" && errors_word == "errors" &&
               flows == 0 && !(in >> rest);
    r.code = code[0];
    r.transferred = r.bytes != 0 && r.code != 'E' && r.code != 'L' && r.code != 's';
    return r;
}

TEST(Dszlog, BbsReaderGetsEveryFieldBackAndTheTransferRule) {
    struct Case {
        DszRecord record;
        bool transferred;
    };
    const Case cases[] = {
        {{DSZ_RECEIVED, 46532, 2400, 234, 0, 8192, "/up/A.ZIP"}, true},
        {{DSZ_SENT, 999'999'999'999LL, 2'147'483'647, 2'147'483'647, 99999, 8192, "B.ZIP"}, true},
        {{DSZ_RECEIVED, 0, 2400, 0, 0, 8192, "/up/EMPTY.TXT"}, false},
        {{DSZ_ERROR, 16384, 9600, 900, 6, 8192, "/up/PART.ZIP"}, false},
        {{DSZ_LOST_LINE, 8192, 14400, 1400, 0, 8192, "C.ZIP"}, false},
        {{DSZ_SKIPPED, 12345, 28800, 0, 0, 8192, "/up/HAVE.ZIP"}, false},
    };
    for (const Case& c : cases) {
        const std::string line = dszlog_line(c.record);
        const ReadBack r = read_back(line);
        ASSERT_TRUE(r.parsed) << line;
        EXPECT_EQ(r.code, c.record.code) << line;
        EXPECT_EQ(r.bytes, c.record.bytes) << line;
        EXPECT_EQ(r.rate, c.record.rate) << line;
        EXPECT_EQ(r.cps, c.record.cps) << line;
        EXPECT_EQ(r.errors, c.record.errors) << line;
        EXPECT_EQ(r.block, c.record.block_size) << line;
        EXPECT_EQ(r.name, c.record.name) << line;
        EXPECT_EQ(r.serial, -1) << line;
        EXPECT_EQ(r.transferred, c.transferred) << line;
    }
}

std::string read_file(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST(Dszlog, AppendCreatesTheFileAndAddsAfterWhatIsThere) {
    TempDir dir;
    const std::string path = dir.file("DSZ.LOG");
    const DszRecord a{DSZ_RECEIVED, 100, 2400, 100, 0, 8192, "/up/A"};
    const DszRecord b{DSZ_SENT, 200, 2400, 200, 0, 8192, "B"};
    ASSERT_TRUE(dszlog_append(path, a));
    ASSERT_TRUE(dszlog_append(path, b));
    EXPECT_EQ(read_file(path), dszlog_line(a) + dszlog_line(b));
}

// Two nodes logging at once: every line arrives whole, none is lost.
TEST(Dszlog, TwoWritersAtOnceInterleaveOnlyWholeLines) {
    TempDir dir;
    const std::string path = dir.file("DSZ.LOG");
    constexpr int LINES = 3000;
    // Long names make a line that is split in two writes likely to show.
    const std::string names[2] = {"/node1/" + std::string(300, 'a'), "/node2/" + std::string(300, 'b')};
    pid_t children[2];
    for (int w = 0; w < 2; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            bool ok = true;
            for (int i = 0; i < LINES; ++i) {
                ok = dszlog_append(path, {DSZ_RECEIVED, i, 2400, i, 0, 8192, names[w]}) && ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = read_file(path);
    std::map<std::string, std::vector<long long>> seen;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find("\r\n", from);
        ASSERT_NE(end, std::string::npos) << "a line without its end";
        const std::string line = text.substr(from, end - from);
        const ReadBack r = read_back(line);
        ASSERT_TRUE(r.parsed) << "broken line: " << line.substr(0, 80);
        ASSERT_EQ(line + "\r\n", dszlog_line({DSZ_RECEIVED, r.bytes, 2400, static_cast<std::int32_t>(r.cps), 0, 8192, r.name}));
        seen[r.name].push_back(r.bytes);
        from = end + 2;
    }
    for (const std::string& name : names) {
        const auto& got = seen[name];
        ASSERT_EQ(got.size(), static_cast<std::size_t>(LINES));
        for (int i = 0; i < LINES; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    }
}

TEST(Dszlog, UnwritableLogsFailAtOnceWithTheReason) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {dir.file("missing/DSZ.LOG"), ENOENT},
        {dir.path(), EISDIR},
        {"/dev/full", ENOSPC},
        // No reader: a blocking open would hold the transfer up for ever.
        {fifo, ENXIO},
        {"", ENOENT},
    };
    const DszRecord r{DSZ_RECEIVED, 1, 2400, 1, 0, 8192, "/up/A"};
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(dszlog_append(c.path, r)) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
}

TEST(Dszlog, PathComesFromTheEnvironment) {
    const char* old = std::getenv("DSZLOG");
    const std::string saved = old ? old : "";
    setenv("DSZLOG", "/tmp/x/DSZ.LOG", 1);
    EXPECT_EQ(dszlog_path(), "/tmp/x/DSZ.LOG");
    setenv("DSZLOG", "", 1);
    EXPECT_EQ(dszlog_path(), "");
    unsetenv("DSZLOG");
    EXPECT_EQ(dszlog_path(), "");
    if (old) setenv("DSZLOG", saved.c_str(), 1);
}

}  // namespace
}  // namespace qtrak::test
