// Turning the arguments after /S into the sequence of files to send.
#pragma once

#include <string>
#include <vector>

namespace qtrak {

// Every argument from `first` on is one file specification.
void send_file_specs(const std::vector<std::string>& args, std::size_t first);
// args[index] is "@" and a list file; each of its lines is a specification.
// Exits with code 4 (port closed) when the list file does not exist.
void send_list_file(const std::vector<std::string>& args, std::size_t index);
// Sends every file of one specification; ends the session when one fails
// or the carrier is gone after one.
void send_one_spec(const std::string& spec);

// `spec` up to its last separator ('\' or '/'), else its drive
// ("A:" at the front); returns 1 when there was one, 0 (prefix untouched)
// otherwise. A colon elsewhere is an ordinary character of a host name.
int dir_part(const std::string& spec, std::string& prefix);
// The bare name: after the last separator, else after a drive's ':'.
void name_part(const std::string& path, std::string& name);

}  // namespace qtrak
