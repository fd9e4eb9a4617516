// Host file services in the shape the transfer code expects of DOS: a
// directory search with DOS wildcards, packed dates and times, and file
// handles. Host paths use '/', and wherever a path is split '\' is taken as
// a separator too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qtrak {

// Normal, read-only, hidden, system and archive files match; directories
// and the volume label do not. On the host: regular files only (a symbolic
// link to a regular file counts as one), never directories, devices, FIFOs
// or sockets.
constexpr int FIND_ATTR = 0x27;

// DOS packed date (bits 15-9 year-1980, 8-5 month, 4-0 day) and time
// (bits 15-11 hours, 10-5 minutes, 4-0 seconds/2).
struct DosStamp {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    bool operator==(const DosStamp&) const = default;
};

// In local time; before 1980 and after 2107 clamp to the nearest stamp.
DosStamp dos_stamp_from_unix(std::int64_t unix_seconds);
std::int64_t unix_from_dos_stamp(DosStamp stamp);

// The stamp a file set to `stamp` reads back as. Not always `stamp`: a
// wall-clock time the local zone skips (the hour summer time begins) moves
// on by the change, and fields out of range roll over. `stamp` itself when
// the host cannot convert it (the file then keeps a time of its own).
DosStamp stored_stamp(DosStamp stamp);

// One match of a directory search.
struct FoundFile {
    std::string name;      // the name as it stands in the directory
    std::int64_t size = 0;
    DosStamp stamp;
};

// find-first / find-next. The pattern's last component may hold the DOS
// wildcards '*' and '?' and matches without regard to case ("*.*" also
// matches names without a dot); the part before it names the directory
// (the current directory when there is none). Matches come sorted by name
// so that a batch goes out in a stable order.
class DirSearch {
public:
    // Starts a search; false when nothing matches.
    bool first(std::string_view pattern);
    // Moves to the next match; false when there is none.
    bool next();
    const FoundFile& found() const { return matches_[index_]; }

private:
    std::vector<FoundFile> matches_;
    std::size_t index_ = 0;
};

// Looks up the one file that `path` names, without regard to case as DOS
// did but literally: '*' and '?' are ordinary characters here, so a name can
// never stand for some other file. The exact spelling wins over others.
// host_path is the path to open: the directory as given ('\' read as '/')
// and the name as it stands in the directory.
bool find_named_file(std::string_view path, FoundFile& found, std::string& host_path);

// find_named_file for many look-ups in one directory (every file a batch
// receives): the directory is read again only when it changed since it was
// last read, other than by a file this index was told of. Between a
// look-up and the creation it reports, a change by another process goes
// unseen, as it would between a look-up and a creation anyway.
class NameIndex {
public:
    bool find(std::string_view path, FoundFile& found, std::string& host_path);
    // This run created a file at `path`, after a look-up in its directory.
    void created(std::string_view path);

private:
    bool valid_ = false;
    std::string dir_;
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
    std::int64_t mtime_ns_ = 0;
    // Names by their upper-case form, in directory order.
    std::unordered_map<std::string, std::vector<std::string>> names_;
};

// True when `name` matches the DOS wildcard `pattern`, ignoring case.
bool dos_wildcard_match(std::string_view pattern, std::string_view name);

// What try_lock came to.
enum class FileLock {
    held,   // this open file holds the lock until it is closed
    busy,   // another open file holds it, in this process or another
    none,   // the file system offers no lock; nothing is held
};

// An open file. Closed by its destructor; nothing here follows a symbolic
// link when it creates or writes.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // For reading; fails on anything but a regular file.
    static File open_read(const std::string& path);
    // A new empty file; fails if anything of that name exists (a dangling
    // symbolic link included).
    static File create_new(const std::string& path);
    // An existing regular file for reading and writing; fails on a
    // symbolic link.
    static File open_update(const std::string& path);
    // create_new with the file's lock taken (try_lock). Between the two
    // another writer may find the new name and take the lock first; it
    // finds an empty file without the sender's stamp and lets go again, so
    // the lock is asked for a few times over a moment before the file is
    // left to it: then error() is EWOULDBLOCK and the file stays.
    static File create_locked(const std::string& path);

    // The exclusive lock on the file that one writer holds: advisory,
    // between processes and between open files of one process, never
    // waited for, and let go when the file is closed. Open files that all
    // take it before they write are one writer at a time.
    FileLock try_lock();
    // Whether `path` names this very file now, not a link to it: false
    // once the name was removed, renamed away or given to another file.
    bool is_at(const std::string& path) const;

    bool is_open() const { return fd_ >= 0; }
    int error() const { return error_; }  // errno of the failed open

    DosStamp stamp() const;                 // last write, local time
    bool set_stamp(DosStamp stamp);         // last write := stamp
    // last write := unix_seconds (from unix_from_dos_stamp; -1 is none):
    // one system call, cheap enough for every block written.
    bool set_time(std::int64_t unix_seconds);
    std::int64_t size() const;              // -1 on error
    std::int64_t seek_end();                // new offset, -1 on error
    // Cuts the file to `length` bytes and writes on from there.
    bool truncate_to(std::int64_t length);
    // The file has no name left: its directory went, or it was removed.
    bool unlinked() const;
    // How many names the file has (hard links); -1 when the host cannot say.
    int links() const;
    // Reads up to n bytes at offset; bytes read, 0 at end, -1 on error.
    std::int64_t read_at(std::int64_t offset, std::uint8_t* data, std::size_t n);
    // Writes at the current offset, retrying short writes; bytes written
    // (fewer than n only when the disk refused the rest), -1 on error.
    std::int64_t write(const std::uint8_t* data, std::size_t n);
    bool close();

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
    int error_ = 0;
};

// Deletes a file; a missing file is no error.
bool remove_file(const std::string& path);

// How a text goes into a log file of the board.
enum class TextWrite {
    append,   // at the end, created when missing
    replace,  // the whole file, created when missing
};

// Writes `text` into the file at `path` in one write, so that processes
// sharing the file (the nodes of a board) never mix their lines. Never
// waits (a FIFO without a reader fails at once). False, with the host's
// errno in `err`, when the text did not land whole (a short write is
// ENOSPC); an error the file system reports only at close (NFS) counts.
bool write_text_file(const std::string& path, std::string_view text, TextWrite how, int& err);

// Why `path` is no regular file a search could find: the host's reason,
// or "not a regular file".
std::string why_not_regular_file(const std::string& path);

}  // namespace qtrak
