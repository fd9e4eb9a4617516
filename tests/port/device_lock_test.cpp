// The device lock: a second open of a locked device is told it is busy, in
// this process and in another, until the holder unlocks or closes.
#include "port/device_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/program_fixture.h"

namespace qtrak::test {
namespace {

// Something to lock, by path: a pty's slave or a plain file.
class Device {
public:
    virtual ~Device() = default;
    virtual std::string path() const = 0;
};

// The master stays open as long as the object lives, since the slave's path is good only while it
// does. If any step of the setup fails, the path stays empty and SetUp's assertion stops the test.
class PtyDevice final : public Device {
public:
    PtyDevice() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        // The slave can't be opened until grantpt and unlockpt have succeeded. ptsname returns a
        // static buffer, so the name is copied at once.
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
    }
    ~PtyDevice() override {
        if (master_ >= 0) close(master_);
    }
    std::string path() const override { return slave_; }

private:
    int master_ = -1;
    std::string slave_;
};

class FileDevice final : public Device {
public:
    FileDevice() { dir_.write("line", ""); }
    std::string path() const override { return dir_.file("line"); }

private:
    TempDir dir_;
};

// Holds a maker, not a device, so that SetUp builds a fresh one for each test.
struct DeviceKind {
    const char* what;
    std::function<std::unique_ptr<Device>()> make;
};

void PrintTo(const DeviceKind& k, std::ostream* os) { *os << k.what; }

class DeviceLockTest : public ::testing::TestWithParam<DeviceKind> {
protected:
    void SetUp() override {
        device = GetParam().make();
        ASSERT_FALSE(device->path().empty());
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
    }

    // Each call makes an open file description of its own, which is what lets two opens in one
    // process conflict.
    int open_device() {
        const int fd = open(device->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // Forgets the descriptor too, or TearDown would close a number that may by then belong to
    // something else.
    void close_device(int fd) {
        close(fd);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }

    // What a lock attempt from another process sees.
    DeviceLock lock_in_child() const {
        // The child inherits the parent's descriptors and must open the path anew: a lock through
        // an inherited one would be a relock, not a conflict. Waiting for its exit also ensures
        // that its copies are gone, so a later close in the parent really is the last.
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(device->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) _exit(9);
            const DeviceLock got = lock_device(fd);
            // The result travels as the exit status, with 8 and 9 kept for failures. _exit skips
            // the destructors and exit handlers that belong to the parent.
            _exit(got == DeviceLock::busy && errno != EWOULDBLOCK ? 8 : static_cast<int>(got));
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_LT(WEXITSTATUS(status), 3) << "the child could not open, or busy came without EWOULDBLOCK";
        return static_cast<DeviceLock>(WEXITSTATUS(status));
    }

    std::unique_ptr<Device> device;

private:
    std::vector<int> fds_;
};

TEST_P(DeviceLockTest, SecondOpenIsBusyUntilTheFirstUnlocks) {
    const int first = open_device();
    const int second = open_device();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(lock_device(first), DeviceLock::locked);
    // Cleared first, so that EWOULDBLOCK can only come from the refused attempt.
    errno = 0;
    EXPECT_EQ(lock_device(second), DeviceLock::busy);
    EXPECT_EQ(errno, EWOULDBLOCK);
    unlock_device(first);
    EXPECT_EQ(lock_device(second), DeviceLock::locked);
    EXPECT_EQ(lock_device(first), DeviceLock::busy);
}

TEST_P(DeviceLockTest, AnotherProcessIsToldBusyAndClosingFreesTheDevice) {
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    // The child's lock ends with its process, which leaves the device free for the parent's own
    // lock next.
    EXPECT_EQ(lock_in_child(), DeviceLock::locked) << "nobody holds it yet";
    ASSERT_EQ(lock_device(fd), DeviceLock::locked);
    EXPECT_EQ(lock_in_child(), DeviceLock::busy);
    close_device(fd);  // a run that ends without unlocking
    EXPECT_EQ(lock_in_child(), DeviceLock::locked);
}

// The lock is the open file description's: locking again through it, or a
// duplicate of it, is no conflict.
TEST_P(DeviceLockTest, RelockingOurOwnOpenIsNotBusy) {
    const int fd = open_device();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lock_device(fd), DeviceLock::locked);
    EXPECT_EQ(lock_device(fd), DeviceLock::locked);
    const int copy = dup(fd);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(lock_device(copy), DeviceLock::locked);
    // The duplicate isn't in fds_, so TearDown would not close it.
    close(copy);
}

INSTANTIATE_TEST_SUITE_P(
    Port, DeviceLockTest,
    ::testing::Values(DeviceKind{"pty", [] { return std::unique_ptr<Device>(new PtyDevice); }},
                      DeviceKind{"file", [] { return std::unique_ptr<Device>(new FileDevice); }}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(DeviceLock, ADescriptorThatIsNotOpenFailsWithItsReason) {
    errno = 0;
    EXPECT_EQ(lock_device(-1), DeviceLock::failed);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qtrak::test
