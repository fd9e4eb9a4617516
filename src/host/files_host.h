// What the file services ask of the host, one file per platform.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "host/files.h"

namespace qtrak {

// `t` in local time; false when it cannot be shown (a year out of range).
bool host_local_time(std::time_t t, std::tm& tm);

// Every name in `dir`, in directory order; false when it cannot be read.
bool for_each_name(const std::string& dir, const std::function<void(std::string_view)>& take);

// The regular file at `path` (a link to one counts): its size and stamp.
// Where the file system ignores case, `spelled` gets the name as the
// directory holds it; else it is left empty.
bool regular_file_stat(const std::string& path, std::int64_t& size, DosStamp& stamp,
                       std::string* spelled = nullptr);
// The same for `name` in `dir`, as a directory search met it.
bool regular_file_in(const std::string& dir, std::string_view name, std::int64_t& size,
                     DosStamp& stamp);

// What tells a directory apart, and when it last changed.
struct DirState {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t mtime_ns = 0;
};
bool dir_state(const std::string& dir, DirState& state);

}  // namespace qtrak
