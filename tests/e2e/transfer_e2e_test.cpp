// Whole runs: two qtrak processes over qtrak-line, on real ptys.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"
#include "support/pairings.h"
#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory tree. The sender changes into send/, so its batch names stay
// bare, while the receiver stays at the top and names its files recv/NAME; that is why the
// receiver's log and screen texts carry the prefix. Both ends share bbs/ and are told apart there
// by node number: qTRAK1.LOG is the sender's, qTRAK2.LOG the receiver's.
class TransferE2E : public ::testing::Test {
protected:
    TransferE2E() {
        fs::create_directories(dir.file("send"));
        fs::create_directories(dir.file("recv"));
        fs::create_directories(dir.file("bbs"));
    }

    // Every run logs under the temp dir: the default log lives at the root.
    std::string sender(const std::string& batch, int node = 1, const std::string& extra = "") const {
        // `batch` goes into the shell line unquoted, so a wildcard meant for the program has to
        // arrive with its own quotes, as in "'*'". `extra` follows without a space, so a non-empty
        // one must bring a leading space to stand as a separate argument. The screen path starts
        // with ../ because the redirection takes effect after the cd.
        return "cd send && BRAXEN=" + shell_quote(dir.file("bbs")) + " exec " +
               shell_quote(qtrak_bin()) + " /B115200 /P1 /N" + std::to_string(node) + (quick_a ? " /Q" : "") +
               extra + " /S " + batch + " > ../a.screen 2>&1";
    }
    std::string receiver(int node = 2, const std::string& extra = "") const {
        return "BRAXEN=" + shell_quote(dir.file("bbs")) + " exec " + shell_quote(qtrak_bin()) +
               " /B115200 /P1 /N" + std::to_string(node) + (quick_b ? " /Q" : "") + " /Urecv " +
               extra + " /R > b.screen 2>&1";
    }
    void put(const std::string& name, const std::string& content) const {
        write_file(dir.file("send/" + name), content);
    }
    std::string got(const std::string& name) const { return read_file(dir.file("recv/" + name)); }
    std::string screen(char side) const {
        return read_file(dir.file(std::string(1, side) + ".screen"));
    }
    // gtest evaluates streamed operands only when an assertion fails, so the screens are read at
    // that moment and a passing check costs nothing.
    std::string context(const LineResult& r) const {
        return r.output + "\n--- sender screen:\n" + screen('a') + "\n--- receiver screen:\n" +
               screen('b');
    }

    TempDir dir;
    // Quick mode (/Q) on either end: the fixed pauses cost seconds of real
    // time and are checked in virtual time; a case that shows the plain
    // program's wire clears them.
    bool quick_a = true;
    // Both flags are read while sender() and receiver() build their commands, so a test must
    // change them before those calls.
    bool quick_b = true;
};

TEST_F(TransferE2E, BatchOfBoundarySizesArrivesIntact) {
    // The sizes lie on and off multiples of 8192: none, exactly one, exactly two, and 150000 = 18
    // * 8192 + 2544, which ends in a short piece.
    const std::pair<const char*, std::string> files[] = {
        {"EMPTY.DAT", ""},
        {"ONE.BLK", random_bytes(8192, 1)},
        {"TWO.BLK", random_bytes(16384, 2)},
        {"BIG.BIN", random_bytes(150'000, 3)},
    };
    for (const auto& [name, content] : files) put(name, content);

    quick_b = false;  // a plain receiver, to a quick sender
    // The program, not the shell, expands the quoted '*'. Its order is by name, so BIG.BIN comes
    // first in the list checked below although the table starts with EMPTY.DAT.
    auto r = run_line({"--rate", "0", "--seed", "1"}, sender("'*'"), receiver(), dir.path());
    ASSERT_TRUE(r.parsed) << r.output;
    EXPECT_EQ(r.exit_a, 0) << context(r);
    EXPECT_EQ(r.exit_b, 0) << context(r);
    for (const auto& [name, content] : files) {
        ASSERT_TRUE(fs::exists(dir.file(std::string("recv/") + name))) << name << context(r);
        // Compared with == inside EXPECT_TRUE so that a failure names the file rather than
        // printing up to 150000 random bytes.
        EXPECT_TRUE(got(name) == content) << name;
    }
    // Each side logged four files; the sender's list names them in order.
    EXPECT_EQ(read_file(dir.file("bbs/TRAN1.Log")),
              "BIG.BIN\r\nEMPTY.DAT\r\nONE.BLK\r\nTWO.BLK\r\n");
    const std::string rlog = read_file(dir.file("bbs/qTRAK2.LOG"));
    // The log line is padded: the size fills nine characters, so 150000 is followed by three
    // spaces and 16384 by four. A short name is padded as well, which gives TWO.BLK its six
    // spaces, while recv/BIG.BIN needs just one.
    EXPECT_NE(rlog.find("R recv/BIG.BIN 150000   Bytes at"), std::string::npos) << rlog;
    const std::string slog = read_file(dir.file("bbs/qTRAK1.LOG"));
    EXPECT_NE(slog.find("S TWO.BLK      16384    Bytes at"), std::string::npos) << slog;
    EXPECT_TRUE(fs::exists(dir.file("bbs/CPS1.LOG")));
    EXPECT_TRUE(fs::exists(dir.file("bbs/CPS2.LOG")));
    EXPECT_EQ(read_file(dir.file("bbs/CPS2.LOG")).find('\n'), std::string::npos);
}

TEST_F(TransferE2E, ReceivedFileCarriesTheSendersDate) {
    put("STAMP.TXT", "dated\n");
    struct timespec times[2] = {{0, UTIME_OMIT}, {760'000'000, 0}};  // 1994
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("send/STAMP.TXT").c_str(), times, 0), 0);
    auto r = run_line({"--rate", "0"}, sender("STAMP.TXT"), receiver(), dir.path());
    ASSERT_EQ(r.exit_b, 0) << context(r);
    struct stat st{};
    ASSERT_EQ(stat(dir.file("recv/STAMP.TXT").c_str(), &st), 0);
    // DOS stamps count in steps of two seconds, so a difference of up to 2 is accepted.
    EXPECT_NEAR(static_cast<double>(st.st_mtime), 760'000'000.0, 2.0);
}

TEST_F(TransferE2E, ListFileBatchSendsEachLine) {
    put("A.TXT", "alpha");
    put("B.TXT", "bravo");
    put("C.DOC", "charlie");
    write_file(dir.file("send/LIST.LST"), "A.TXT\r\n\r\nC.DOC");  // blank line, no final line end
    auto r = run_line({"--rate", "0"}, sender("@LIST.LST"), receiver(), dir.path());
    EXPECT_EQ(r.exit_a, 0) << context(r);
    EXPECT_EQ(got("A.TXT"), "alpha");
    EXPECT_EQ(got("C.DOC"), "charlie");
    // B.TXT lies in send/ beside the others; its absence shows that the list, not the directory,
    // chose the batch.
    EXPECT_FALSE(fs::exists(dir.file("recv/B.TXT")));
}

TEST_F(TransferE2E, FileAlreadyHeldIsSkippedAndNobodyClaimsSuccess) {
    put("HELD.ZIP", random_bytes(5000, 4));
    fs::copy_file(dir.file("send/HELD.ZIP"), dir.file("recv/HELD.ZIP"));
    // copy_file gives the copy a new modification time, so the sender's is set by hand; the two
    // files then agree in size and date as well as in content.
    fs::last_write_time(dir.file("recv/HELD.ZIP"), fs::last_write_time(dir.file("send/HELD.ZIP")));
    auto r = run_line({"--rate", "0"}, sender("HELD.ZIP"), receiver(), dir.path());
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_NE(screen('b').find("Already Have recv/HELD.ZIP, Skipping."), std::string::npos)
        << context(r);
}

class TransferFaultE2E : public TransferE2E, public ::testing::WithParamInterface<Pairing> {};

TEST_P(TransferFaultE2E, HangUpMidFileThenSecondCallResumesToAnIdenticalFile) {
    const Pairing& p = GetParam();
    // Neither builder adds a /Q of its own now, so only the options of `p` decide how each end
    // runs.
    quick_a = quick_b = false;  // the pairing says
    const std::string content = random_bytes(120'000, 5);
    put("RESUME.BIN", content);

    // 50000 is well below the 120000 bytes of content, so the line drops before the file can be
    // whole. The partial file left in recv/ is the starting point of the second call.
    auto cut = run_line({"--rate", "0", "--hangup", "ab:50000"}, sender("RESUME.BIN", 1, p.sender_option()),
                        receiver(2, p.receiver_option()), dir.path());
    ASSERT_TRUE(cut.hangup) << cut.output;
    EXPECT_EQ(cut.exit_a, 1) << context(cut);
    EXPECT_EQ(cut.exit_b, 1) << context(cut);
    // Kept because the second call must announce a restart at exactly this offset.
    const auto partial = fs::file_size(dir.file("recv/RESUME.BIN"));
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, content.size());
    EXPECT_EQ(got("RESUME.BIN"), content.substr(0, partial)) << "the partial file is a prefix";

    auto again = run_line({"--rate", "0"}, sender("RESUME.BIN", 1, p.sender_option()),
                          receiver(2, p.receiver_option()), dir.path());
    EXPECT_EQ(again.exit_a, 0) << context(again);
    EXPECT_EQ(again.exit_b, 0) << context(again);
    EXPECT_TRUE(got("RESUME.BIN") == content);
    EXPECT_NE(screen('a').find("Restart At Offset " + std::to_string(partial)), std::string::npos)
        << context(again);
    const std::string rlog = read_file(dir.file("bbs/qTRAK2.LOG"));
    EXPECT_NE(rlog.find("R recv/RESUME.BIN 120000   Bytes"), std::string::npos)
        << "the whole size is logged: " << rlog;
}

INSTANTIATE_TEST_SUITE_P(Pairings, TransferFaultE2E, ::testing::ValuesIn(PAIRINGS),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(TransferE2E, ReceiverOnStandardInputAndOutput) {
    const std::string content = random_bytes(40'000, 8);
    put("STDIO.BIN", content);
    // Built by hand because receiver() sends standard output to the screen file. Here standard
    // output is the line itself, so only standard error may go to b.screen.
    const std::string b = "QTRAK_COM1=- BRAXEN=" + shell_quote(dir.file("bbs")) + " exec " +
                          shell_quote(qtrak_bin()) + " /B115200 /P1 /N2 /Urecv /R 2> b.screen";
    auto r = run_line({"--rate", "0", "--stdio-b"}, sender("STDIO.BIN"), b, dir.path());
    EXPECT_EQ(r.exit_a, 0) << context(r);
    EXPECT_EQ(r.exit_b, 0) << context(r);
    EXPECT_TRUE(got("STDIO.BIN") == content);
    EXPECT_NE(screen('b').find("Getting recv/STDIO.BIN, Size 40000"), std::string::npos)
        << "the receiver's screen goes to stderr: " << context(r);
}

TEST_F(TransferE2E, NothingToSendEndsBothSidesWithCodeOne) {
    // The pattern is unquoted, but send/ is empty, so the shell finds no match and passes it on
    // unchanged.
    auto r = run_line({"--rate", "0"}, sender("NOSUCH.*"), receiver(), dir.path());
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_FALSE(fs::exists(dir.file("bbs/CPS1.LOG"))) << "no file completed, no CPS log";
}

TEST_F(TransferE2E, PacedModemLineCarriesABatch) {
    put("MODEM1.TXT", random_bytes(3000, 9));
    put("MODEM2.TXT", random_bytes(2000, 10));
    quick_a = false;  // the plain sender on a paced line
    auto r = run_line({"--rate", "57600", "--latency", "20"}, sender("'MODEM*.TXT'"), receiver(),
                      dir.path());
    EXPECT_EQ(r.exit_a, 0) << context(r);
    EXPECT_EQ(r.exit_b, 0) << context(r);
    EXPECT_TRUE(got("MODEM1.TXT") == read_file(dir.file("send/MODEM1.TXT")));
    EXPECT_TRUE(got("MODEM2.TXT") == read_file(dir.file("send/MODEM2.TXT")));
}

}  // namespace
}  // namespace qtrak::test
