// Turning the arguments after /S into the sequence of files to send.
#pragma once

#include <string>
#include <vector>

#include "session/run.h"

namespace qtrak {

// How a batch, or a part of it, ended.
enum class BatchEnd {
    all_offered,   // every file was offered; the end-of-batch exchange follows
    session_ends,  // a file failed or the carrier went: straight to the end
    no_list_file,  // the list file does not exist
};

// Every argument from `first` on is one file specification.
BatchEnd send_file_specs(Run& run, const std::vector<std::string>& args, std::size_t first);
// `arg` is "@" and a list file; each of its lines is a specification.
BatchEnd send_list_file(Run& run, const std::string& arg);
// Sends every file of one specification; ends the batch when one fails or
// the carrier is gone after one.
BatchEnd send_one_spec(Run& run, const std::string& spec);
// Sends one file found at `path` as `name` and logs what came of it;
// session_ends when it failed or the carrier is gone after it.
BatchEnd offer_file(Run& run, const std::string& path, const std::string& name);

// `spec` up to its last separator ('\' or '/'), else its drive
// ("A:" at the front); returns 1 when there was one, 0 (prefix untouched)
// otherwise. A colon elsewhere is an ordinary character of a host name.
int dir_part(const std::string& spec, std::string& prefix);
// The bare name: after the last separator, else after a drive's ':'.
void name_part(const std::string& path, std::string& name);

}  // namespace qtrak
