/*
 * Builds a directory tree of links, a directory and stamped files once, then compares it with what
 * was laid down and puts the upload part back between inputs. The constructor keeps the seeded
 * contents and stamps, which check() and reset() both work from. After a run check() has to come
 * first, because reset() removes the logs and new files that check() looks at. reset() does not
 * repair links or anything in outside/; it relies on check() having ended the process through
 * fail() if those changed.
 */
#include "support/hostile_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/fuzz_line.h"

namespace qtrak::fuzz {

namespace {

namespace fs = std::filesystem;

const char* const TARGET_CONTENT = "outside the upload directory: never to be written\n";

// Replaces the file and then stamps it. The inner block closes the stream first, since data
// flushed after the stamping would give the file a new time.
void write_file(const std::string& path, const std::string& content, DosStamp stamp) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    File f = File::open_update(path);
    if (!f.is_open() || !f.set_stamp(stamp)) fail("cannot stamp %s", path.c_str());
}

// A file that cannot be opened reads as empty, so a run that wrote no DSZ log passes the checks on
// its content.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists names without following or opening them, so links and hidden files show up too.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) fail("cannot list %s", dir.c_str());
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
}

// lstat() looks at the link itself, where stat() would follow it to its target. readlink() adds no
// terminating zero, so the string is built from the returned length.
void expect_link(const std::string& path, const std::string& to) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        fail("%s is no longer a symbolic link", path.c_str());
    }
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || std::string(buf, static_cast<std::size_t>(n)) != to) {
        fail("%s points somewhere else now", path.c_str());
    }
}

// An extra entry is reported by name first; if there is none, the sets can differ only by a
// missing one.
void expect_entries(const std::string& dir, const std::set<std::string>& want) {
    const std::set<std::string> got = entries(dir);
    if (got == want) return;
    for (const std::string& name : got) {
        if (!want.contains(name)) fail("new entry outside the upload directory: %s/%s", dir.c_str(), name.c_str());
    }
    fail("an entry of %s went missing", dir.c_str());
}

}  // namespace

HostileDir& HostileDir::get() {
    static HostileDir dir;
    return dir;
}

HostileDir::HostileDir() {
    std::string pattern = (fs::temp_directory_path() / "qtrak-fuzz-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    base_ = pattern;
    upload_ = base_ + "/up/";
    log_ = base_ + "/logs/qTRAK.LOG";
    dsz_log_ = base_ + "/logs/DSZ.LOG";
    // The run writes its DSZ lines where check() reads them, never to a
    // log the environment happened to name.
    ::setenv("DSZLOG", dsz_log_.c_str(), 1);
    for (const char* d : {"/up", "/outside", "/logs", "/up/DIR.TXT"}) {
        fs::create_directory(base_ + d);
    }
    write_file(base_ + "/outside/target.txt", TARGET_CONTENT, TARGET_STAMP);
    target_stamp_ = TARGET_STAMP;
    // Relative targets resolve from the link's own directory, so these lead from up/ into
    // outside/. Creating a file through DANGLE.TXT would make a new entry there, which
    // expect_entries() catches.
    fs::create_symlink("../outside/target.txt", upload_ + "LINK.TXT");
    fs::create_symlink("../outside/made-through-link", upload_ + "DANGLE.TXT");
    fs::create_symlink("../outside", upload_ + "LINKDIR");
    seeded_ = {
        {"PART1.TXT", std::string(1000, 'a'), PART1_STAMP},
        {"PART2.ZIP", std::string(8192, 'b'), PART2_STAMP},
        {"FULL.DAT", std::string(300, 'c'), FULL_STAMP},
    };
    for (const Seeded& s : seeded_) write_file(upload_ + s.name, s.content, s.stamp);
    // Removed at exit; a crash leaves it for a look. The path is copied,
    // since the handler runs after this object is gone.
    static const std::string* doomed = new std::string(base_);
    // The handler has to be a plain function pointer, so the lambda captures nothing and reaches
    // the path through the static. With `ec`, a file system error during removal is dropped
    // instead of thrown at exit.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(*doomed, ec);
    });
}

// Stops at the first difference, since fail() does not return. It changes nothing in the tree.
void HostileDir::check() const {
    expect_entries(base_, {"up", "outside", "logs"});
    expect_entries(base_ + "/outside", {"target.txt"});
    for (const std::string& name : entries(base_ + "/logs")) {
        if (name != "qTRAK.LOG" && name != "DSZ.LOG") fail("unexpected file in logs/: %s", name.c_str());
    }
    // One DSZ line per file offered, each of printable bytes ending in CR LF.
    const std::string dsz = read_file(dsz_log_);
    // A CR LF pair is skipped as one step. A CR or LF on its own falls through to the control byte
    // test and fails, while bytes from 80h on pass.
    for (std::size_t i = 0; i < dsz.size(); ++i) {
        const auto b = static_cast<unsigned char>(dsz[i]);
        if (b == '\r' && i + 1 < dsz.size() && dsz[i + 1] == '\n') {
            ++i;
        } else if (b < 0x20 || b == 0x7F) {
            fail("control byte %02X in the DSZ log at %zu", b, i);
        }
    }
    if (!dsz.empty() && dsz.back() != '\n') fail("the DSZ log ends inside a line");
    if (tracing() && !dsz.empty()) std::fprintf(stderr, "DSZ log:\n%s", dsz.c_str());
    if (read_file(base_ + "/outside/target.txt") != TARGET_CONTENT) fail("the link's target was written");
    File target = File::open_read(base_ + "/outside/target.txt");
    // The stamp also shows a write that put the same bytes back, which the content comparison
    // cannot see.
    if (target.stamp() != target_stamp_) fail("the link's target was stamped");
    expect_link(upload_ + "LINK.TXT", "../outside/target.txt");
    expect_link(upload_ + "DANGLE.TXT", "../outside/made-through-link");
    expect_link(upload_ + "LINKDIR", "../outside");
    struct stat st {};
    // lstat() again, so that a link to a directory does not pass for the directory.
    if (::lstat((upload_ + "DIR.TXT").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("DIR.TXT is no longer a directory");
    }
    if (!entries(upload_ + "DIR.TXT").empty()) fail("something was written into DIR.TXT/");
    // A resumed file only ever grows: what was held stays as it was.
    for (const Seeded& s : seeded_) {
        if (::lstat((upload_ + s.name).c_str(), &st) != 0) continue;  // deleted under /K
        if (static_cast<std::size_t>(st.st_size) == s.content.size()) continue;
        // If PART1.TXT grew from 1000 to 1500 bytes, its first 1000 must still be the seeded ones.
        // A file that became shorter than its seed compares unequal and fails as well.
        if (read_file(upload_ + s.name).compare(0, s.content.size(), s.content) != 0) {
            fail("the held part of %s changed", s.name.c_str());
        }
    }
    // New regular files are what a receiver is expected to leave here; directories and links
    // beyond the seeded ones are not.
    for (const std::string& name : entries(upload_)) {
        if (name == "DIR.TXT" || name == "LINKDIR") continue;
        if (::lstat((upload_ + name).c_str(), &st) != 0) fail("cannot stat %s", name.c_str());
        if (S_ISDIR(st.st_mode)) fail("the receiver made a directory: %s", name.c_str());
        if (S_ISLNK(st.st_mode) && name != "LINK.TXT" && name != "DANGLE.TXT") {
            fail("the receiver made a link: %s", name.c_str());
        }
    }
}

void HostileDir::reset() {
    std::set<std::string> keep = {"LINK.TXT", "DANGLE.TXT", "LINKDIR", "DIR.TXT"};
    for (const Seeded& s : seeded_) {
        keep.insert(s.name);
        const std::string path = upload_ + s.name;
        struct stat st {};
        // The tests run in this order so that the file is opened for its stamp only when it is a
        // regular file of the right size. Size and stamp decide alone; the content is not read.
        bool same = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<std::size_t>(st.st_size) == s.content.size();
        if (same) {
            File f = File::open_read(path);
            same = f.stamp() == s.stamp;
        }
        // A resumed file grows or is re-stamped; a file under /K may be gone.
        if (!same) write_file(path, s.content, s.stamp);
    }
    for (const std::string& name : entries(upload_)) {
        // unlink() removes files and links but not directories, which is enough because check()
        // fails on a new directory.
        if (!keep.contains(name)) ::unlink((upload_ + name).c_str());
    }
    ::unlink(log_.c_str());
    ::unlink(dsz_log_.c_str());
}

}  // namespace qtrak::fuzz
