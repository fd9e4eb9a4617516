// Disks that fill, refuse or vanish under a receiving qtrak: a clear
// message, a stamped prefix that a later call can resume, and the far end
// told, never a file reported complete.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/files.h"
#include "support/e2e.h"
#include "support/pairings.h"
#include "support/temp_dir.h"

namespace qtrak::test {
namespace {

namespace fs = std::filesystem;

// 15 June 1994 13:45:30 as the sender's stamp, so a prefix carrying it can
// only have got it from the header.
constexpr std::int64_t SOURCE_MTIME = 771687930;

class DiskE2E : public ::testing::TestWithParam<Pairing> {
protected:
    DiskE2E() {
        fs::create_directories(dir.file("send"));
        fs::create_directories(dir.file("recv"));
        fs::create_directories(dir.file("out"));
        content = random_bytes(60'000, 11);
        write_file(dir.file("send/DISK.BIN"), content);
        const timespec times[2] = {{SOURCE_MTIME, 0}, {SOURCE_MTIME, 0}};
        ::utimensat(AT_FDCWD, dir.file("send/DISK.BIN").c_str(), times, 0);
    }
    std::string sender() const {
        return "cd send && exec " + shell_quote(qtrak_bin()) + " /B19200 /P1" + GetParam().sender_option() +
               " /S DISK.BIN > ../a.screen 2>&1";
    }
    // qtrak receiving, its screen to b.screen.
    std::string receiving() const {
        return shell_quote(qtrak_bin()) + " /B19200 /P1" + GetParam().receiver_option() +
               " /Urecv /R > b.screen 2>&1";
    }
    // The receiver's command, with `before` run first in its shell.
    std::string receiver(const std::string& before) const { return before + "; " + receiving(); }
    std::string screen(char side) const { return read_file(dir.file(std::string(1, side) + ".screen")); }
    std::string context(const LineResult& r) const {
        return r.output + "\n--- sender:\n" + screen('a') + "\n--- receiver:\n" + screen('b');
    }
    // The copy of the partial file the receiver's shell left in out/, as a
    // prefix of the source with the source's stamp.
    void expect_stamped_prefix(const std::string& path) const {
        ASSERT_TRUE(fs::exists(path)) << path;
        const std::string got = read_file(path);
        EXPECT_LT(got.size(), content.size());
        EXPECT_EQ(got, content.substr(0, got.size())) << "a prefix of the source";
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(dos_stamp_from_unix(st.st_mtim.tv_sec), dos_stamp_from_unix(SOURCE_MTIME));
    }
    static bool can_unshare() {
        return ::geteuid() == 0 && run_shell("unshare -m true", "/") == 0;
    }

    TempDir dir;
    std::string content;
};

TEST_P(DiskE2E, AFileSizeLimitCancelsWithAStampedPrefix) {
    // ulimit -f counts 512-byte blocks: 40 of them, 20480 bytes.
    auto r = run_line({"--rate", "115200"}, sender(), receiver("ulimit -f 40"), dir.path());
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_NE(screen('b').find("Disk Write Error, Canceling Transfer."), std::string::npos) << context(r);
    EXPECT_NE(screen('b').find("can't write recv/DISK.BIN: File too large\n"), std::string::npos)
        << context(r);
    EXPECT_EQ(screen('a').find("End Of Transfer"), std::string::npos) << context(r);
    expect_stamped_prefix(dir.file("recv/DISK.BIN"));
    EXPECT_LE(fs::file_size(dir.file("recv/DISK.BIN")), 20480u);
}

TEST_P(DiskE2E, AFullFileSystemCancelsWithAStampedPrefix) {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    // A 24 KiB tmpfs over the upload directory, in the receiver's own mount
    // namespace; its shell copies what is left out before the namespace goes.
    const std::string mount = "unshare -m sh -c 'mount -t tmpfs -o size=24k tmpfs recv && ";
    const std::string cmd = mount + receiving() + "; s=$?; cp -p recv/DISK.BIN out/; exit $s'";
    auto r = run_line({"--rate", "115200"}, sender(), cmd, dir.path());
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_NE(screen('b').find("Disk Write Error, Canceling Transfer."), std::string::npos) << context(r);
    EXPECT_NE(screen('b').find("can't write recv/DISK.BIN: No space left on device\n"),
              std::string::npos)
        << context(r);
    expect_stamped_prefix(dir.file("out/DISK.BIN"));
}

TEST_P(DiskE2E, AReadOnlyUploadDirectoryRefusesTheFileAndTheSenderIsTold) {
    if (!can_unshare()) GTEST_SKIP() << "needs root and mount namespaces";
    const std::string cmd = "unshare -m sh -c 'mount --bind -o ro recv recv && exec " + receiving() + "'";
    auto r = run_line({"--rate", "115200"}, sender(), cmd, dir.path());
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_NE(screen('b').find("Can't Create recv/DISK.BIN, Skipping.\n"
                               "can't create recv/DISK.BIN: Read-only file system\n"),
              std::string::npos)
        << context(r);
    EXPECT_TRUE(fs::is_empty(dir.file("recv")));
    EXPECT_EQ(screen('a').find("End Of Transfer"), std::string::npos) << context(r);
}

TEST_P(DiskE2E, AnUploadDirectoryThatVanishesMidFileIsNeverReportedComplete) {
    // At 38400 bit/s the file takes some 15 s; the directory goes once the
    // first block is on disk.
    auto r = run_line({"--rate", "38400"}, sender(),
                      receiver("(while [ ! -s recv/DISK.BIN ]; do sleep 0.1; done; rm -rf recv) & :"),
                      dir.path());
    EXPECT_EQ(r.exit_b, 1) << context(r);
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_NE(screen('b').find("Disk Write Error, Canceling Transfer."), std::string::npos) << context(r);
    EXPECT_NE(screen('b').find("can't write recv/DISK.BIN: "), std::string::npos) << context(r);
    EXPECT_EQ(screen('b').find("End Of File"), std::string::npos) << context(r);
}

// A receiver killed outright on a line that stays up (a pty the far end no
// longer reads, as a socket would be): the sender's writes stop moving, and
// after the stall bound it ends as on a lost line instead of waiting for ever.
TEST_P(DiskE2E, ASenderWhoseReceiverDiedEndsAfterTheStallBound) {
    write_file(dir.file("send/DISK.BIN"), random_bytes(3'000'000, 12));
    auto run = start_line({"--rate", "115200"}, sender(),
                          "echo $$ > b.pid; exec " + receiving(),
                          dir.path());
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        const auto size = fs::file_size(dir.file("recv/DISK.BIN"), ec);
        return !ec && size >= 8192;
    }));
    std::string pid = read_file(dir.file("b.pid"));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(run_shell("kill -KILL " + pid, dir.path()), 0);
    const LineResult r = run.get();
    EXPECT_EQ(r.exit_b, 137) << context(r);
    EXPECT_EQ(r.hangup, false) << "the line stayed up";
    EXPECT_EQ(r.exit_a, 1) << context(r);
    EXPECT_EQ(screen('a').find("End Of Transfer"), std::string::npos) << context(r);
}

INSTANTIATE_TEST_SUITE_P(Pairings, DiskE2E, ::testing::ValuesIn(PAIRINGS),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qtrak::test
