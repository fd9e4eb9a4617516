// --help and --version for people at a shell. A board never passes these
// alone, so only a lone argument is taken as a request; anywhere else the
// words are ordinary arguments and the run goes on as always.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtrak {

// Options, environment, exit codes and two examples.
std::string_view usage_text();
// "qtrak <version>\n".
std::string version_text();

// When `args` (program name first) is exactly one of --help, -h, /? or
// --version: writes the text to `out` and returns the exit code. Any other
// command line: writes nothing and returns nullopt.
std::optional<int> handle_help_request(const std::vector<std::string>& args, std::FILE* out);

}  // namespace qtrak
