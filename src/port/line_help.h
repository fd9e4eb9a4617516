// How --help tells this host's lines: the QTRAK_COM<n> entry of its
// environment list, its example command lines and where the manual is, in
// the host's own terms.
#pragma once

#include <string_view>

namespace qtrak {

// Lines of the help text, each ending in a newline and within 80 columns.
std::string_view line_help_environment();
std::string_view line_help_examples();
// The manual, as "See ...." names it.
std::string_view line_help_manual();

}  // namespace qtrak
