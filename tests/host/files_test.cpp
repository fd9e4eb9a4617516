/*
 * Checks the host file layer against real files: wildcard matching, directory searches and
 * look-ups, conversion between Unix times and DOS stamps, and the File handle with its opens,
 * lock, reads and writes. Many tests walk a table that holds the expected result beside each
 * input. FilesTest supplies a scratch directory, and its helpers use system calls directly, so the
 * code under test is not judged by itself. Tests that depend on local time set the zone through
 * ScopedTz. Where a check needs a second process, fewer rights or a time limit, a forked child
 * does the work and answers through its exit status.
 */
#include "host/files.h"
#include "host/text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/param_name.h"
#include "support/temp_dir.h"

namespace qtrak {
namespace {

// Central European rules written out, so the tests need no zone database
// and still cross a summer-time change.
constexpr const char* TZ_CET = "CET-1CEST,M3.5.0,M10.5.0/3";

// The date word holds the year since 1980 from bit 9, the month from bit 5 and the day below; the
// time word holds the hour from bit 11, the minute from bit 5 and half the seconds below. This one
// is 1 January 1980, 00:00:00, with a date word of 33.
constexpr DosStamp STAMP_MIN{(0 << 9) | (1 << 5) | 1, 0};
// 31 December 2107, 23:59:58: the seven year bits end at 127, and 29 pairs of seconds make 58.
constexpr DosStamp STAMP_MAX{(127u << 9) | (12 << 5) | 31, (23u << 11) | (59 << 5) | 29};
// 15 June 1994 13:45:30.
constexpr DosStamp STAMP_1994{7375, 28079};

// Sets TZ for one test and puts the old value back.
class ScopedTz {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. tzset makes the C library take up the new zone at once.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // Tells a TZ that was set from one that was not: the first gets its value back, the second is
    // removed again, so later tests see the environment they would have had.
    ~ScopedTz() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the old zone a second time, possibly while another ScopedTz is in
    // force.
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> old_;
};

// Every test runs inside its own fresh directory, which is also the current
// directory (a pattern without a directory part searches there).
class FilesTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so no test creates or
    // removes files in whatever directory was current before.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    // Creates the file or replaces its content. The ASSERT macros need a function returning void,
    // and a failure in here returns to the calling test, which goes on with the failure recorded.
    static void put(const std::string& path, const std::string& content) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // Any failure to open gives "<missing>", not just an absent file, so a comparison with the
    // expected content fails with a readable text.
    static std::string get(const std::string& path) {
        std::string out;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "<missing>";
        char buf[4096];
        ssize_t r;
        while ((r = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
        ::close(fd);
        return out;
    }
    // lstat looks at the name itself, so a dangling link counts as existing; stat would call it
    // missing.
    static bool exists_no_follow(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Leaves a socket's name in the directory: closing the descriptor does not remove what bind
    // created.
    static void make_socket(const std::string& path) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly shorter, because path.copy writes no terminating zero; the one byte left over,
        // cleared with the rest of `addr`, serves as the end.
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, path.size());
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        ::close(s);
    }
    // Runs one search to its end, first() for the first match and next() until it returns false,
    // and keeps the order in which the names came.
    static std::vector<std::string> names(std::string_view pattern) {
        std::vector<std::string> out;
        DirSearch ds;
        for (bool ok = ds.first(pattern); ok; ok = ds.next()) out.push_back(ds.found().name);
        return out;
    }

    test::TempDir dir_{/*enter=*/true};
};

using Names = std::vector<std::string>;

// ---------------------------------------------------------------- wildcards

struct WildCase {
    const char* pattern;
    const char* name;
    bool match;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be shown as the
// raw bytes of the struct.
void PrintTo(const WildCase& c, std::ostream* os) { *os << c.pattern << " on " << c.name; }

class DosWildcard : public ::testing::TestWithParam<WildCase> {};

TEST_P(DosWildcard, MatchesLikeDosIgnoringCase) {
    const WildCase& c = GetParam();
    EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

// The back-tracking rows need a second try: for "*AB" on "aab", '*' first takes nothing, 'A' fits
// the first 'a' and 'B' fails on the second, so '*' has to take one character and the rest is
// matched again.
INSTANTIATE_TEST_SUITE_P(
    Table, DosWildcard,
    ::testing::Values(
        // Case never matters, either side.
        WildCase{"*.ZIP", "file.zip", true}, WildCase{"*.zip", "FILE.ZIP", true},
        WildCase{"ReAd*.TxT", "readme.txt", true}, WildCase{"*.ZIP", "file.zap", false},
        // "*.*" and "*" take everything, names without a dot and dot-files too.
        WildCase{"*.*", "README", true}, WildCase{"*.*", "a.b", true},
        WildCase{"*.*", ".profile", true}, WildCase{"*.*", "x.tar.gz", true},
        WildCase{"*", "README", true}, WildCase{"*", "a.b", true},
        // "NAME.*": any extension or none, but the name must still fit.
        WildCase{"FOO.*", "foo", true}, WildCase{"FOO.*", "FOO.TXT", true},
        WildCase{"FOO.*", "foo.", true}, WildCase{"FOO.*", "FOOD", false},
        WildCase{"FOO.*", "FO", false}, WildCase{"F?O.*", "fxo", true},
        WildCase{"A?.*", "A.", false},
        // '?' is exactly one character.
        WildCase{"A?C", "abc", true}, WildCase{"A?C", "ac", false},
        WildCase{"A?C", "abbc", false}, WildCase{"????", "abcd", true},
        WildCase{"????", "abcde", false},
        // '*' in the middle, several of them, and back-tracking.
        WildCase{"READ*.TXT", "READ.TXT", true}, WildCase{"READ*.TXT", "READ_ME.TXT", true},
        WildCase{"*A*B*", "xxaxxbxx", true}, WildCase{"*A*B*", "xxbxxaxx", false},
        WildCase{"*AB", "aab", true}, WildCase{"*.TXT", "a.txt.bak", false},
        // No wildcards: the one name, in any case, and nothing else.
        WildCase{"README.TXT", "ReadMe.Txt", true}, WildCase{"README.TXT", "README.TX", false},
        WildCase{"README.TXT", "README.TXT2", false}, WildCase{"README", "README.TXT", false},
        WildCase{"", "", true}, WildCase{"", "a", false},
        // Only ASCII letters fold; other bytes must be equal.
        WildCase{"\xC4.TXT", "\xE4.txt", false}, WildCase{"[A].TXT", "[a].txt", true}),
    [](const auto& p) {
        // gtest allows only letters, digits and underscores in a test name, and the patterns are
        // full of '*', '?' and dots, so the text goes through param_name together with the case's
        // index.
        return test::param_name(p.index, std::string(p.param.pattern) + " on " + p.param.name);
    });

// ---------------------------------------------------------------- bare_name

TEST(OneLine, EveryLineEndOrControlOfAnyReaderShowsAsOneMark) {
    // A line end of several bytes becomes one mark: C2 85 turns into a single '?', while a lone 85
    // without the C2 before it stays. Some literals are split in two because a hex escape takes in
    // every hex digit that follows, so the 'e' of "end" would otherwise become part of it.
    struct {
        const char* text;
        const char* line;
    } const cases[] = {
        {"PLAIN.ZIP", "PLAIN.ZIP"},
        {"a\nb\rc\td\x1b" "e\x7f", "a?b?c?d?e?"},
        {"nel\xC2\x85" "end", "nel?end"},
        {"c1\xC2\x80\xC2\x9F", "c1??"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls?ps?"},
        // Neighbours of those that are no line end, and bytes of other code
        // pages, stay as they are.
        {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9"},
        {"CP437\x85\x90\xC2", "CP437\x85\x90\xC2"},
        {"cut\xE2\x80", "cut\xE2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line(c.text), c.line) << c.text;
}

TEST(BareName, TakesWhatFollowsTheLastSeparatorOrTheDrive) {
    struct {
        const char* path;
        const char* host;  // Colons::drive_only
        const char* wire;  // Colons::any
    } const cases[] = {
        {"C:\\FILES\\A.ZIP", "A.ZIP", "A.ZIP"},
        {"dir/sub/x.txt", "x.txt", "x.txt"},
        {"x.txt", "x.txt", "x.txt"},
        {"a\\b/c", "c", "c"},
        {"a/b\\c", "c", "c"},
        {"dir/", "", ""},
        {"", "", ""},
        {"/", "", ""},
        {"A:FILE.ZIP", "FILE.ZIP", "FILE.ZIP"},
        {"foo:bar", "foo:bar", "bar"},  // a host name may hold a colon
        {"x/y:z", "y:z", "z"},
    };
    // The drive counts only at the very start of the path: "A:FILE.ZIP" loses "A:" in both modes,
    // but in "x/y:z" the part after the slash keeps "y:" under the default mode. With Colons::any
    // the last colon cuts wherever it stands.
    for (const auto& c : cases) {
        EXPECT_EQ(bare_name(c.path), c.host) << c.path;
        EXPECT_EQ(bare_name(c.path, Colons::any), c.wire) << c.path;
    }
}

// ---------------------------------------------------------------- DirSearch

TEST_F(FilesTest, SearchTakesRegularFilesOnlyButHiddenReadOnlyAndLinkedOnesToo) {
    put("plain.txt", "p");
    put(".hidden.txt", "h");
    put("readonly.txt", "r");
    ASSERT_EQ(::chmod("readonly.txt", 0444), 0);
    ASSERT_EQ(::mkdir("subdir.txt", 0755), 0);
    ASSERT_EQ(::mkfifo("fifo.txt", 0644), 0);
    make_socket("sock.txt");
    ASSERT_EQ(::symlink("plain.txt", "link.txt"), 0);
    ASSERT_EQ(::symlink("nowhere", "dangling.txt"), 0);
    ASSERT_EQ(::symlink("subdir.txt", "dirlink.txt"), 0);

    // All the names end in .txt, so only the kind of file can keep one out. link.txt is reported
    // because it leads to a regular file; dangling.txt leads nowhere and dirlink.txt to a
    // directory. The dot sorts before the letters, which puts the hidden file first.
    const Names expect{".hidden.txt", "link.txt", "plain.txt", "readonly.txt"};
    EXPECT_EQ(names("*.TXT"), expect);
    EXPECT_EQ(names("*.*"), expect);
    EXPECT_EQ(names("*"), expect);
}

TEST_F(FilesTest, SearchPassesOverANameHoldingABackslash) {
    // Looked up again as a path, "..\\x.txt" would name another file.
    put("x.txt", "the wrong file");
    put("..\\x.txt", "cannot be named");
    put("ok.txt", "o");
    EXPECT_EQ(names("*"), (Names{"ok.txt", "x.txt"}));
}

TEST_F(FilesTest, SearchReturnsMatchesInByteOrderWhateverTheDirectoryOrder) {
    // Enough names in a scrambled creation order that the directory's own
    // order is most unlikely to be sorted already.
    Names created;
    for (int i = 0; i < 40; ++i) {
        // 17 and 40 have no common factor, so each k from 0 to 39 comes up once. Odd values get a
        // small letter and even ones a capital: i = 1 gives k = 17 and "i17", i = 2 gives k = 34
        // and "R34".
        const int k = (i * 17) % 40;
        created.push_back(std::string(1, static_cast<char>(k % 2 ? 'a' + k / 2 : 'A' + k / 2)) +
                          std::to_string(k));
    }
    // In byte order '_' falls between the capitals and the small letters, and digits come before
    // both, so a sort that folds case would give a different sequence.
    created.push_back("_under");
    created.push_back("0digit");
    for (const auto& n : created) put(n, "x");
    Names sorted = created;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names("*"), sorted);
}

TEST_F(FilesTest, SearchReportsTheFullSizeAndTheStampOfTheFile) {
    ScopedTz tz(TZ_CET);
    // A sparse file past 4 GiB: a size cut to 32 bits would show here.
    const std::int64_t big = (std::int64_t{5} << 30) + 123;
    {
        const int fd = ::open("big.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so the file takes next to no disk space. Its size
        // is 5368709243; cut to 32 bits it would read 1073741947.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(big)), 0);
        ::close(fd);
    }
    const struct timespec times[2] = {{0, UTIME_OMIT}, {771680731, 0}};  // 13:45:31 CEST
    ASSERT_EQ(::utimensat(AT_FDCWD, "big.bin", times, 0), 0);

    DirSearch ds;
    ASSERT_TRUE(ds.first("BIG.BIN"));
    EXPECT_EQ(ds.found().name, "big.bin");
    EXPECT_EQ(ds.found().size, big);
    // The file's time ends in 31 seconds and the stamp in 30, because 31 / 2 is stored as 15
    // pairs.
    EXPECT_EQ(ds.found().stamp, STAMP_1994);
    EXPECT_FALSE(ds.next());
}

TEST_F(FilesTest, SearchFindsAnExistingCopyUnderItsRealNameWhateverTheCase) {
    ASSERT_EQ(::mkdir("upload", 0755), 0);
    put("upload/ReadMe.Txt", "12345");
    struct {
        const char* pattern;
        const char* name;
    } const cases[] = {
        {"upload/README.TXT", "ReadMe.Txt"},
        {"upload/readme.txt", "ReadMe.Txt"},
        {"upload/ReadMe.Txt", "ReadMe.Txt"},
    };
    for (const auto& c : cases) {
        DirSearch ds;
        ASSERT_TRUE(ds.first(c.pattern)) << c.pattern;
        // The name reported is the spelling on disk, not the one asked for.
        EXPECT_EQ(ds.found().name, c.name) << c.pattern;
        EXPECT_EQ(ds.found().size, 5) << c.pattern;
    }
    EXPECT_EQ(names("upload/README.TX"), Names{});
}

TEST_F(FilesTest, NamedLookUpIgnoresCaseButNeverTakesWildcardsOrOtherFiles) {
    ASSERT_EQ(::mkdir("up", 0755), 0);
    put("up/ReadMe.Txt", "1");
    put("up/README.TXT", "22");
    put("up/OTHER.TXT", "333");
    put("up/a*b", "4444");
    ASSERT_EQ(::mkdir("up/DIR.TXT", 0755), 0);
    struct {
        const char* path;
        const char* host_path;  // nullptr: not found
    } const cases[] = {
        {"up/README.TXT", "up/README.TXT"},   // the exact spelling wins
        {"up/ReadMe.Txt", "up/ReadMe.Txt"},
        {"up\\readme.txt", "up/"},          // either case-folded copy, '\\' read as '/'
        {"up/*.TXT", nullptr},               // '*' is a character, not a wildcard
        {"up/?THER.TXT", nullptr},
        {"up/A*B", "up/a*b"},
        {"up/DIR.TXT", nullptr},             // a directory is no file
        {"C:up/x", nullptr},
    };
    // The index of many look-ups answers as the plain look-up does, fresh
    // or after earlier look-ups.
    NameIndex index;
    // The same index serves all the cases in turn, so the later ones are answered after earlier
    // look-ups have already filled it.
    for (const char* way : {"plain", "index"}) {
        for (const auto& c : cases) {
            FoundFile found;
            std::string host_path;
            const bool ok = std::string(way) == "plain" ? find_named_file(c.path, found, host_path)
                                                        : index.find(c.path, found, host_path);
            EXPECT_EQ(ok, c.host_path != nullptr) << way << " " << c.path;
            // Tests both, since a wrong answer above is only recorded and the loop goes on; a null
            // host_path must not reach rfind.
            if (ok && c.host_path) {
                // Checks that the result begins with the expected text. Two names fit
                // "up/readme.txt" when case is ignored, so that row gives just "up/" and accepts
                // either, while the other rows spell out the whole path.
                EXPECT_EQ(host_path.rfind(c.host_path, 0), 0u) << c.path << " gave " << host_path;
                EXPECT_EQ(host_path, "up/" + found.name) << c.path;
            }
        }
    }
}

// The index reads the directory again after any change it was not told
// of: a file another program made or removed since. What the run made
// itself it knows without reading.
TEST_F(FilesTest, NameIndexSeesEveryChangeToItsDirectory) {
    ASSERT_EQ(::mkdir("up", 0755), 0);
    put("up/ONE.TXT", "1");
    NameIndex index;
    FoundFile found;
    std::string path;
    const auto finds = [&](const char* name) { return index.find(name, found, path); };
    // A directory time that surely differs from the last one seen, as a
    // change by another program leaves it.
    long tick = 0;
    const auto changed_elsewhere = [&] {
        // Sets the directory's time to 1000001, then 1000002 and so on. Relying on the clock would
        // not do: two changes close together can fall within one step of it and leave the same
        // time.
        const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + ++tick, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "up", times, 0), 0);
    };

    // This first look-up also makes the index read the directory while it holds only ONE.TXT, so
    // the next one has to notice that something changed.
    EXPECT_FALSE(finds("up/two.txt"));
    put("up/Two.Txt", "22");
    changed_elsewhere();
    ASSERT_TRUE(finds("up/two.txt")) << "made by another program";
    EXPECT_EQ(path, "up/Two.Txt");
    EXPECT_EQ(found.size, 2);

    ASSERT_EQ(::unlink("up/Two.Txt"), 0);
    changed_elsewhere();
    EXPECT_FALSE(finds("up/TWO.TXT")) << "removed by another program";

    put("up/three.dat", "333");
    // Tells the index of a file the run made itself, so no changed_elsewhere() comes between this
    // and the look-up.
    index.created("up/three.dat");
    ASSERT_TRUE(finds("up/THREE.DAT")) << "made by the run";
    EXPECT_EQ(path, "up/three.dat");
    // The name added by created() must join the ones already known, not replace them.
    EXPECT_TRUE(finds("up/one.txt"));

    // Removed without a trace in the directory's time: the name is still
    // indexed, but only a regular file that is there is ever reported.
    struct stat before {};
    // Taken before the unlink, which changes the directory's time, and put back after it, so the
    // index gets no sign that its entry is out of date.
    ASSERT_EQ(::stat("up", &before), 0);
    ASSERT_EQ(::unlink("up/three.dat"), 0);
    const timespec keep[2] = {{0, UTIME_OMIT}, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, "up", keep, 0), 0);
    EXPECT_FALSE(finds("up/Three.Dat"));
}

TEST_F(FilesTest, SearchOpensTheDirectoryPartWithEitherSeparatorOrADrive) {
    put("ONE.ZIP", "1");
    put("two.zip", "2");
    put("note.txt", "n");
    ASSERT_EQ(::mkdir("files", 0755), 0);
    ASSERT_EQ(::mkdir("files/deep", 0755), 0);
    put("files/Inner.ZIP", "i");
    put("files/deep/Down.zip", "d");

    // A drive letter is dropped, not mapped to a place: "A:*.ZIP" and "c:*.zip" both search the
    // current directory. The two separators may be mixed within one path, and ".." steps up as
    // usual.
    struct {
        std::string pattern;
        Names expect;
    } const cases[] = {
        {"*.ZIP", {"ONE.ZIP", "two.zip"}},
        {"A:*.ZIP", {"ONE.ZIP", "two.zip"}},
        {"c:*.zip", {"ONE.ZIP", "two.zip"}},
        {"files/*.ZIP", {"Inner.ZIP"}},
        {"files\\*.ZIP", {"Inner.ZIP"}},
        {"files\\deep\\*.*", {"Down.zip"}},
        {"files/deep\\*", {"Down.zip"}},
        {".\\files/../files\\deep/D*", {"Down.zip"}},
        {dir_.path() + "/files/*", {"Inner.ZIP"}},
        {dir_.path() + "\\files\\*", {"Inner.ZIP"}},
        // Only a single letter before ':' is a drive.
        {"AB:*.ZIP", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(c.pattern), c.expect) << c.pattern;
}

TEST_F(FilesTest, SearchWithNoMatchReturnsFalseAndForgetsTheLastSearch) {
    put("a.txt", "a");
    ASSERT_EQ(::mkdir("only.dir", 0755), 0);
    DirSearch ds;
    ASSERT_TRUE(ds.first("*.TXT"));
    // Uses the same object again on purpose, while it may still hold the result of the search
    // before.
    EXPECT_FALSE(ds.first("*.ZIP"));
    EXPECT_FALSE(ds.next()) << "a failed first() must not leave the old matches behind";
    // A name that exists but is a directory, a directory that does not exist, and a regular file
    // used as a directory each end in a plain false.
    EXPECT_FALSE(ds.first("ONLY.DIR"));
    EXPECT_FALSE(ds.first("missing/*.*"));
    EXPECT_FALSE(ds.first("a.txt/*"));
    EXPECT_FALSE(ds.first("files/"));
}

// ---------------------------------------------------------------- DOS stamps

struct StampCase {
    const char* tz;
    std::int64_t unix_seconds;
    DosStamp stamp;
};

TEST(DosStamp, ConvertsBothWaysInLocalTime) {
    // 15 June 1994 13:45:30 as wall-clock time in each zone; in summer time
    // a conversion that ignored the zone's daylight rule would be an hour off.
    const StampCase cases[] = {
        {"UTC0", 771687930, STAMP_1994},
        {TZ_CET, 771680730, STAMP_1994},
        {TZ_CET, 315529200, STAMP_MIN},   // 1980-01-01 00:00:00 CET
        {TZ_CET, 4354815598, STAMP_MAX},  // 2107-12-31 23:59:58 CET
        {"UTC0", 762393600, DosStamp{(14 << 9) | (2 << 5) | 28, 0}},  // 1994-02-28
    };
    // The first two rows are the same clock reading 7200 seconds apart, the two hours by which
    // CEST is ahead of UTC. The January and December rows use the one hour of winter time.
    for (const auto& c : cases) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(dos_stamp_from_unix(c.unix_seconds), c.stamp) << c.tz << " " << c.unix_seconds;
        EXPECT_EQ(unix_from_dos_stamp(c.stamp), c.unix_seconds) << c.tz << " " << c.unix_seconds;
    }
}

TEST(DosStamp, TruncatesOddSecondsAndClampsOutsideItsRange) {
    ScopedTz tz(TZ_CET);
    // The years at these extremes do not fit the int in struct tm, so a conversion through the C
    // library fails there instead of giving a very late or early date. Clamping has to cover that
    // case too.
    constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
    constexpr auto I64_MAX = std::numeric_limits<std::int64_t>::max();
    const StampCase cases[] = {
        {TZ_CET, 771680731, STAMP_1994},  // 13:45:31 keeps 30
        {TZ_CET, 315529199, STAMP_MIN},   // one second before 1980
        {TZ_CET, 0, STAMP_MIN},
        {TZ_CET, -1, STAMP_MIN},
        {TZ_CET, I64_MIN, STAMP_MIN},
        {TZ_CET, 4354815599, STAMP_MAX},  // 23:59:59 truncates to the maximum
        {TZ_CET, 4354815600, STAMP_MAX},  // 2108
        {TZ_CET, I64_MAX, STAMP_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_stamp_from_unix(c.unix_seconds), c.stamp) << c.unix_seconds;
    }
}

TEST(DosStamp, NormalisesOutOfRangeFieldsFromTheWire) {
    ScopedTz tz("UTC0");
    // Month 13 of 1994 rolls into January 1995; day 0 of March is the last
    // of February; all bits set stays a sane time that clamps when read back.
    EXPECT_EQ(unix_from_dos_stamp(DosStamp{(14 << 9) | (13 << 5) | 1, 0}), 788918400);
    EXPECT_EQ(unix_from_dos_stamp(DosStamp{(14 << 9) | (3 << 5) | 0, 0}), 762393600);
    // Month 0 of 1995 is December 1994, so the result is 31 days before 1 January 1995.
    EXPECT_EQ(unix_from_dos_stamp(DosStamp{(15 << 9) | (0 << 5) | 1, 0}), 788918400 - 31 * 86400);
    // All bits set means month 15, day 31, 31 hours, 63 minutes and 62 seconds in 2107. That rolls
    // past 4354819198, the last time a stamp can express in UTC, so reading it back clamps to the
    // maximum.
    const std::int64_t top = unix_from_dos_stamp(DosStamp{0xffff, 0xffff});
    EXPECT_GT(top, 4354819198);
    EXPECT_EQ(dos_stamp_from_unix(top), STAMP_MAX);
}

TEST_F(FilesTest, SetStampThenStampGivesTheSameStampBack) {
    // What makes a partial file resumable by a later run.
    ScopedTz tz(TZ_CET);
    // In the doubled hour two Unix times share one clock reading. Whichever of them the conversion
    // picks, the stamp read back has to be the same.
    const DosStamp cases[] = {
        STAMP_1994,
        STAMP_MIN,
        STAMP_MAX,
        DosStamp{(43 << 9) | (1 << 5) | 15, (8 << 11) | (0 << 5) | 1},     // winter, 2 s
        DosStamp{(43 << 9) | (10 << 5) | 29, (2 << 11) | (30 << 5) | 0},   // the doubled hour
        DosStamp{(20 << 9) | (2 << 5) | 29, (23 << 11) | (59 << 5) | 29},  // leap day 2000
    };
    File f = File::create_new("stamped");
    ASSERT_TRUE(f.is_open());
    for (const auto& s : cases) {
        ASSERT_TRUE(f.set_stamp(s));
        EXPECT_EQ(f.stamp(), s) << s.date << "/" << s.time;
        DirSearch ds;
        ASSERT_TRUE(ds.first("STAMPED"));
        EXPECT_EQ(ds.found().stamp, s) << s.date << "/" << s.time;
        struct stat st {};
        ASSERT_EQ(::stat("stamped", &st), 0);
        // Looks at the modification time on disk, so errors in set_stamp() and stamp() that cancel
        // each other out would still show.
        EXPECT_EQ(st.st_mtim.tv_sec, unix_from_dos_stamp(s));
    }
    // The stamp survives closing and a fresh open.
    ASSERT_TRUE(f.set_stamp(STAMP_1994));
    ASSERT_TRUE(f.close());
    EXPECT_EQ(File::open_read("stamped").stamp(), STAMP_1994);
}

// A stamp compared with what a file already holds must first go through
// the conversion that storing it would: the times a zone skips move.
struct StoredCase {
    const char* what;
    const char* tz;
    DosStamp announced;
    // What a file reads back, in zone `tz`, after being set to `announced`.
    DosStamp stored;
};

// Packs a calendar time into the two words without checking ranges; halving drops an odd second.
// dos(1994, 6, 15, 13, 45, 30) gives (14 << 9) | (6 << 5) | 15 = 7375 and (13 << 11) | (45 << 5) |
// 15 = 28079, which is STAMP_1994.
constexpr DosStamp dos(int year, int month, int day, int hour, int minute, int second = 0) {
    return DosStamp{static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
                    static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

// New York's rules written out, as TZ_CET.
constexpr const char* TZ_NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.what; }

class StoredStamp : public FilesTest, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredStamp, IsWhatAFileSetToTheStampReadsBack) {
    const StoredCase& c = GetParam();
    ScopedTz tz(c.tz);
    // Checks the prediction against the table first; the real file below then ties stored_stamp()
    // to what set_stamp() and stamp() do together.
    EXPECT_EQ(stored_stamp(c.announced), c.stored);
    File f = File::create_new("stamped");
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.set_stamp(c.announced));
    EXPECT_EQ(f.stamp(), stored_stamp(c.announced));
}

// On 10 March 2024 New York's clocks go from 2:00 to 3:00, so 2:30 does not exist and is stored as
// 3:30; the CET row keeps its minutes and seconds in the same way. A repeated autumn hour does
// exist, twice, and so comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    DosStamp, StoredStamp,
    ::testing::Values(
        StoredCase{"plain_time_is_itself", TZ_NEW_YORK, dos(2024, 6, 1, 12, 0), dos(2024, 6, 1, 12, 0)},
        StoredCase{"new_york_spring_gap_moves_on_an_hour", TZ_NEW_YORK, dos(2024, 3, 10, 2, 30),
                   dos(2024, 3, 10, 3, 30)},
        StoredCase{"new_york_repeated_autumn_hour_is_itself", TZ_NEW_YORK, dos(2024, 11, 3, 1, 30),
                   dos(2024, 11, 3, 1, 30)},
        StoredCase{"cet_spring_gap_moves_on_an_hour", TZ_CET, dos(2024, 3, 31, 2, 58, 58),
                   dos(2024, 3, 31, 3, 58, 58)},
        StoredCase{"cet_repeated_autumn_hour_is_itself", TZ_CET, dos(2024, 10, 27, 2, 30),
                   dos(2024, 10, 27, 2, 30)},
        StoredCase{"utc_has_no_gap", "UTC0", dos(2024, 3, 10, 2, 30), dos(2024, 3, 10, 2, 30)},
        StoredCase{"month_thirteen_rolls_into_the_next_year", "UTC0",
                   DosStamp{(44 << 9) | (13 << 5) | 1, 0}, dos(2025, 1, 1, 0, 0)}),
    [](const auto& p) { return std::string(p.param.what); });

// ---------------------------------------------------------------- File opens

TEST_F(FilesTest, CreateNewRefusesAnyExistingNameAndNeverFollowsALink) {
    put("target", "keep");
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    ASSERT_EQ(::symlink("target", "link"), 0);
    ASSERT_EQ(::symlink("made-by-link", "dangling"), 0);

    for (const char* name : {"target", "link", "dangling", "adir"}) {
        File f = File::create_new(name);
        EXPECT_FALSE(f.is_open()) << name;
        // EEXIST is what an exclusive create reports for any name already there, including a link
        // whose target is missing.
        EXPECT_EQ(f.error(), EEXIST) << name;
    }
    EXPECT_EQ(get("target"), "keep");
    EXPECT_FALSE(exists_no_follow("made-by-link")) << "create followed a dangling link";
}

TEST_F(FilesTest, CreateNewMakesAnEmptyFile) {
    File f = File::create_new("fresh");
    ASSERT_TRUE(f.is_open()) << std::strerror(f.error());
    EXPECT_EQ(f.size(), 0);
    struct stat st {};
    ASSERT_EQ(::lstat("fresh", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    File missing_dir = File::create_new("no/such/dir");
    EXPECT_FALSE(missing_dir.is_open());
    // Missing parent directories are not made on the way.
    EXPECT_EQ(missing_dir.error(), ENOENT);
}

TEST_F(FilesTest, OpenUpdateRefusesLinksAndAnythingButARegularFile) {
    put("target", "keep");
    ASSERT_EQ(::symlink("target", "link"), 0);
    ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    // ELOOP is the answer of an open that will not follow a link, and it comes whether or not the
    // target exists. open() has no EINVAL of its own for a FIFO, so that value marks a refusal
    // made after looking at the kind of file.
    struct {
        const char* name;
        int error;
    } const cases[] = {
        {"link", ELOOP}, {"dangling", ELOOP}, {"adir", EISDIR},
        {"fifo", EINVAL}, {"missing", ENOENT},
    };
    for (const auto& c : cases) {
        File f = File::open_update(c.name);
        EXPECT_FALSE(f.is_open()) << c.name;
        EXPECT_EQ(f.error(), c.error) << c.name;
    }
    EXPECT_EQ(get("target"), "keep");
}

// ---------------------------------------------------------------- the lock

// Whether another process can take the lock on `path` now.
bool lockable_from_another_process(const std::string& path) {
    // The child opens the file afresh: a handle inherited through fork would still be the parent's
    // open file and prove nothing. A lock the child does get ends with it, so asking leaves no
    // trace.
    const pid_t pid = ::fork();
    if (pid == 0) {
        File f = File::open_update(path);
        // _exit ends the child on the spot, so it neither returns into the test nor cleans up the
        // parent's scratch directory.
        _exit(f.is_open() && f.try_lock() == FileLock::held ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as unable to take the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FilesTest, LockHasOneHolderAmongOpenFilesAndProcessesUntilItCloses) {
    put("upload", "part");
    File first = File::open_update("upload");
    ASSERT_TRUE(first.is_open());
    ASSERT_EQ(first.try_lock(), FileLock::held);
    EXPECT_EQ(first.try_lock(), FileLock::held) << "asked again by its holder";

    File second = File::open_update("upload");
    ASSERT_TRUE(second.is_open());
    // A classic fcntl record lock belongs to the whole process and would be granted here a second
    // time. The lock has to belong to the open file instead.
    EXPECT_EQ(second.try_lock(), FileLock::busy) << "another open file of this process";
    EXPECT_FALSE(lockable_from_another_process("upload"));

    ASSERT_TRUE(first.close());
    EXPECT_EQ(second.try_lock(), FileLock::held);
    EXPECT_FALSE(lockable_from_another_process("upload"));
    // Assigning an empty File closes the one held before, and that releases the lock.
    second = File();
    EXPECT_TRUE(lockable_from_another_process("upload"));
}

TEST_F(FilesTest, CreateLockedHoldsTheLockOfTheNewFile) {
    File created = File::create_locked("new");
    ASSERT_TRUE(created.is_open()) << std::strerror(created.error());
    EXPECT_EQ(created.size(), 0);
    File other = File::open_update("new");
    EXPECT_EQ(other.try_lock(), FileLock::busy);
    EXPECT_FALSE(lockable_from_another_process("new"));

    File again = File::create_locked("new");
    EXPECT_FALSE(again.is_open());
    // The second create fails because the name is taken, before the lock matters, so the error is
    // EEXIST and not a busy lock.
    EXPECT_EQ(again.error(), EEXIST);
}

// The handle stays with the file while names change around it. After the rename it is at "moved"
// and no longer at "name", and a new file put under the old name does not count, since it is a
// different file with the same path.
TEST_F(FilesTest, IsAtHoldsOnlyWhileThePathNamesThatVeryFile) {
    File f = File::create_new("name");
    ASSERT_TRUE(f.is_open());
    ASSERT_EQ(::symlink("name", "link"), 0);
    EXPECT_TRUE(f.is_at("name"));
    EXPECT_FALSE(f.is_at("link")) << "a link to the file is not its name";
    EXPECT_FALSE(f.is_at("missing"));

    ASSERT_EQ(::rename("name", "moved"), 0);
    EXPECT_FALSE(f.is_at("name"));
    EXPECT_TRUE(f.is_at("moved"));
    put("name", "another file");
    EXPECT_FALSE(f.is_at("name")) << "replaced";
    ASSERT_EQ(::unlink("moved"), 0);
    EXPECT_FALSE(f.is_at("moved"));
    EXPECT_FALSE(File().is_at("name"));
}

TEST_F(FilesTest, OpenUpdateResumesAtTheEndOfTheFile) {
    put("partial", "hello ");
    File f = File::open_update("partial");
    ASSERT_TRUE(f.is_open()) << std::strerror(f.error());
    // seek_end() returns the position it moved to, which is the number of bytes already held and
    // so the offset to resume from. The five bytes written there make 11.
    EXPECT_EQ(f.seek_end(), 6);
    const std::string more = "world";
    EXPECT_EQ(f.write(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()), 5);
    EXPECT_EQ(f.size(), 11);
    ASSERT_TRUE(f.close());
    EXPECT_EQ(get("partial"), "hello world");
}

TEST_F(FilesTest, OpenReadRefusesWhatIsNotARegularFileWithoutHanging) {
    put("target", "data");
    ASSERT_EQ(::symlink("target", "link"), 0);
    ASSERT_EQ(::mkdir("adir", 0755), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);

    // A plain read-only open of a FIFO with no writer never returns; run
    // it in a child that an alarm ends, so a regression fails, not hangs.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        File f = File::open_read("fifo");
        ::_exit(!f.is_open() && f.error() == EINVAL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the alarm ends the child, WIFEXITED is false and the check fails, just as it does for a
    // wrong result.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "open_read of a FIFO hung or opened it";

    struct {
        const char* name;
        int error;
    } const cases[] = {{"adir", EISDIR}, {"/dev/null", EINVAL}, {"missing", ENOENT}};
    for (const auto& c : cases) {
        File f = File::open_read(c.name);
        EXPECT_FALSE(f.is_open()) << c.name;
        EXPECT_EQ(f.error(), c.error) << c.name;
    }
    // A link to a regular file is that file for the sender.
    File f = File::open_read("link");
    ASSERT_TRUE(f.is_open());
    std::uint8_t buf[8] = {};
    EXPECT_EQ(f.read_at(0, buf, sizeof buf), 4);
}

TEST_F(FilesTest, OpenReadFailsWithEaccesOnAnUnreadableFile) {
    put("secret", "x");
    ASSERT_EQ(::chmod("secret", 0000), 0);
    // Opens the directory to other users. Otherwise the child below could be refused at the
    // directory, and EACCES would say nothing about the file.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const std::string path = dir_.path() + "/secret";
    if (::geteuid() != 0) {
        File f = File::open_read(path);
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(f.error(), EACCES);
        return;
    }
    // Root reads anything; drop to an unprivileged user in a child.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to go first, because once the user id is dropped the process may no longer
        // change its group. Status 2 keeps a failure to drop rights apart from a wrong result, and
        // the parent turns it into a skip.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        File f = File::open_read(path);
        ::_exit(!f.is_open() && f.error() == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable file opened, or failed without EACCES";
}

// ---------------------------------------------------------------- read and write

TEST_F(FilesTest, WrittenBytesReadBackAtAnyOffset) {
    std::vector<std::uint8_t> data(3 * 8192 + 77);
    // 31 is odd, so any 256 bytes in a row are all different and a read that starts a few bytes
    // off is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    {
        File f = File::create_new("blocks");
        ASSERT_TRUE(f.is_open());
        // In pieces, as blocks arrive.
        std::size_t at = 0;
        // The first three pieces add up to 16384, with one boundary a byte past a multiple of
        // 8192; the last takes the remaining 8269 of 24653 bytes.
        for (std::size_t piece : {std::size_t{8192}, std::size_t{1}, std::size_t{8191},
                                  data.size() - 16384}) {
            EXPECT_EQ(f.write(data.data() + at, piece), static_cast<std::int64_t>(piece));
            at += piece;
        }
        EXPECT_EQ(f.size(), static_cast<std::int64_t>(data.size()));
    }
    File f = File::open_read("blocks");
    ASSERT_TRUE(f.is_open());
    // `n` is what is asked for and `got` what must come back. Reading at offset 24576 asks for
    // 8192 bytes and gets the last 77; at or past the end the answer is 0, and -1 is kept for an
    // error such as a negative offset.
    struct {
        std::int64_t offset;
        std::size_t n;
        std::int64_t got;
    } const cases[] = {
        {0, 8192, 8192},
        {8192, 8192, 8192},
        {3 * 8192, 8192, 77},  // the short last block
        {5, 3, 3},
        {static_cast<std::int64_t>(data.size()), 8192, 0},  // at the end
        {1 << 20, 10, 0},                                   // past the end
        {-1, 10, -1},
    };
    std::vector<std::uint8_t> buf(8192);
    for (const auto& c : cases) {
        const std::int64_t got = f.read_at(c.offset, buf.data(), c.n);
        ASSERT_EQ(got, c.got) << "offset " << c.offset;
        for (std::int64_t i = 0; i < got; ++i) {
            ASSERT_EQ(buf[static_cast<std::size_t>(i)],
                      data[static_cast<std::size_t>(c.offset + i)])
                << "offset " << c.offset << " byte " << i;
        }
    }
}

TEST_F(FilesTest, WriteReportsThePartThatLandedWhenTheDiskRefusesTheRest) {
    // A file-size limit refuses writes past it the way a full disk does.
    constexpr rlim_t LIMIT = 1000;
    std::vector<std::uint8_t> data(4096, 0x5a);
    File f = File::create_new("full");
    ASSERT_TRUE(f.is_open());

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // A hard limit already below 1000 would make it impossible to set this soft limit, so there is
    // nothing to test.
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < LIMIT) GTEST_SKIP();
    struct sigaction ignore {}, old_action{};
    // By default SIGXFSZ ends the process at the first write past the limit. With the signal
    // ignored, the write fails with EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
    rlimit low = old;
    // Only the soft limit is lowered, so the old value can be put back without special rights.
    low.rlim_cur = LIMIT;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    // Nothing may report through a file while the limit holds.
    const std::int64_t first = f.write(data.data(), data.size());
    const std::int64_t second = f.write(data.data(), data.size());
    // Saved at once, because the two calls that restore the limit and the signal action may change
    // errno.
    const int second_errno = errno;
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    // The first write stores 1000 of its 4096 bytes and reports that count rather than an error.
    // The second starts at the limit, stores nothing and so reports -1.
    EXPECT_EQ(first, static_cast<std::int64_t>(LIMIT));
    EXPECT_EQ(second, -1);
    EXPECT_EQ(second_errno, EFBIG);
    EXPECT_EQ(f.size(), static_cast<std::int64_t>(LIMIT));
}

TEST_F(FilesTest, ClosedOrMovedFromHandleRefusesEveryOperation) {
    File a = File::create_new("moved");
    ASSERT_TRUE(a.is_open());
    File b = std::move(a);
    EXPECT_FALSE(a.is_open());  // NOLINT(bugprone-use-after-move): the point of the test
    ASSERT_TRUE(b.is_open());
    const std::uint8_t byte = 1;
    EXPECT_EQ(b.write(&byte, 1), 1);

    File c;
    c = std::move(b);
    EXPECT_FALSE(b.is_open());  // NOLINT(bugprone-use-after-move)
    // The one byte written through `b` is seen through `c`, so the move handed over the same open
    // file.
    EXPECT_EQ(c.size(), 1);
    EXPECT_TRUE(c.close());
    // The second close finds nothing open and says so.
    EXPECT_FALSE(c.close());

    std::uint8_t buf[1];
    // `a` was emptied by a move and `c` by close(); both must refuse in the same way, without
    // touching any file.
    for (File* f : {&a, &c}) {
        EXPECT_EQ(f->write(&byte, 1), -1);
        EXPECT_EQ(f->read_at(0, buf, 1), -1);
        EXPECT_EQ(f->size(), -1);
        EXPECT_EQ(f->seek_end(), -1);
        EXPECT_FALSE(f->set_stamp(STAMP_1994));
    }
}

// ---------------------------------------------------------------- remove_file

TEST_F(FilesTest, RemoveFileDeletesTheNameAndTakesAMissingFileAsDone) {
    put("gone", "x");
    put("target", "keep");
    ASSERT_EQ(::symlink("target", "link"), 0);
    ASSERT_EQ(::mkdir("adir", 0755), 0);

    EXPECT_TRUE(remove_file("gone"));
    EXPECT_FALSE(exists_no_follow("gone"));
    // The name is already gone, which is the state the caller wants, so this counts as success.
    EXPECT_TRUE(remove_file("gone"));
    EXPECT_TRUE(remove_file("link"));
    EXPECT_FALSE(exists_no_follow("link"));
    EXPECT_EQ(get("target"), "keep") << "removing a link must not touch its target";
    // A directory is left in place and reported as a failure, even though this one is empty.
    EXPECT_FALSE(remove_file("adir"));
}

}  // namespace
}  // namespace qtrak
