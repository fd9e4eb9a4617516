/*
 * Builds the help and version texts and answers a command line that asks for nothing else. The
 * help text is put together from two fixed parts with the host's own line entries, examples and
 * manual reference set between and after them. handle_help_request picks the text and writes it,
 * and its nullopt tells the caller to carry on with a normal run.
 */
#include "session/usage.h"

#include <string>

#include "port/line_help.h"

#ifndef QTRAK_VERSION
#error "QTRAK_VERSION must come from the build (the project version)"
#endif

namespace qtrak {

namespace {

// The defaults, option letters and exit codes are written out by hand here. A change to Session's
// initial values, such as skip for /E or keeping partial files for /K, or to the exit codes has to
// be repeated in this text.
constexpr std::string_view USAGE =
    "usage: qtrak /B<rate> /P<n> [options] /R\n"
    "       qtrak /B<rate> /P<n> [options] /S <file>... | @<listfile>\n"
    "       qtrak --help | --version\n"
    "Moves one batch of files over a line that already holds a call.\n"
    "\n"
    "Options start with / or -, the letter in either case, the value glued to it.\n"
    "They take effect from left to right: whatever /R or /S needs stands to its left.\n"
    "Options added to the DOS set have a long form too, shown in parentheses.\n"
    "  /B<rate>    the modem's connect rate in bit/s (required)\n"
    "  /L<rate>    run the port at this locked rate instead of the connect rate\n"
    "  /P<n>       the port: COM<n> (required)\n"
    "  /D<letter>  serial driver: F FOSSIL, S StarGate, D DigiBoard, A Arnet\n"
    "  /U<dir>     directory for received files\n"
    "  /N<n>       the node number: selects the per-node files in $BRAXEN\n"
    "  /E<letter>  a different file of the name: S skip it (default), R store the\n"
    "              new one as NAME.1, NAME.2, ..., O overwrite it\n"
    "              (--existing=skip|rename|overwrite)\n"
    "  /K          delete a file whose reception failed (default: keep it to resume)\n"
    "  /F          lower RTS while each received block is written to disk\n"
    "  /T<letter>  give idle time back while waiting (W, O or D)\n"
    "  /Q          quick mode: shorter pauses, block length fitted to the line\n"
    "  /A          exit 0 only when every file offered completed (--all-completed)\n"
    "  /R          receive\n"
    "  /S <specs>  send; every argument after /S is a file specification, with the\n"
    "              DOS wildcards * and ? (any case; quote them from a shell), or\n"
    "              @listfile with one specification a line\n"
    "\n"
    "Environment:\n";
// The host's line entry goes here.
constexpr std::string_view USAGE_REST =
    "  COMDRV        the default driver: FOSSIL, DIGI, STARGATE or ARNET\n"
    "  BRAXEN        the board's directory for NODE<n>, qTRAK<n>.LOG, TRAN<n>.Log\n"
    "                and CPS<n>.LOG\n"
    "  QTRAK_LOG     the transfer log without BRAXEN and /N (default qTRAK.LOG here;\n"
    "                empty: none)\n"
    "  DSZLOG        a file that gets one DSZ-style result line per file\n"
    "\n"
    "Exit codes:\n"
    "  0  at least one file went through completely (with /A: every file offered)\n"
    "  1  the session ended, but no file went through completely (with /A: not all)\n"
    "  4  the list file named by /S @file does not exist\n"
    "  5  no port given (/P), or the port cannot be opened\n"
    "  6  no connect rate given (/B)\n"
    "  9  neither /R nor /S was given (standard error says what is missing)\n"
    "\n"
    "Examples:\n";
// The host's examples follow, then where its manual is.

}  // namespace

// The text is joined once, on the first call. It has to be static because the returned view points
// into it; a view of a local string would dangle as soon as the function returned.
std::string_view usage_text() {
    static const std::string text = std::string(USAGE) + std::string(line_help_environment()) +
                                    std::string(USAGE_REST) + std::string(line_help_examples()) + "\nSee " +
                                    std::string(line_help_manual()) + ".\n";
    return text;
}

// Starting from a std::string makes each + a concatenation, which two bare string literals would
// not allow.
std::string version_text() { return std::string("qtrak ") + QTRAK_VERSION + "\n"; }

std::optional<int> handle_help_request(const std::vector<std::string>& args, std::FILE* out) {
    // Two entries are the program name and one argument. "qtrak --help /R" has three and is left
    // to the ordinary walk, and an empty vector also stops here, before args[1] is read.
    if (args.size() != 2) return std::nullopt;
    const std::string& arg = args[1];
    std::string text;
    // The comparison is exact, case included, so "-H" is not a help request and falls through to
    // nullopt.
    if (arg == "--help" || arg == "-h" || arg == "/?") {
        text = usage_text();
    } else if (arg == "--version") {
        text = version_text();
    } else {
        return std::nullopt;
    }
    // The count written is not looked at here, because a short write sets the stream's error flag,
    // which is tested below. Bytes still in the buffer may fail only when flushed, as on a full
    // disk, so the flush comes before that test.
    std::fwrite(text.data(), 1, text.size(), out);
    // A text that could not be written is a failed request, as for any
    // command-line tool whose output is cut short.
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

}  // namespace qtrak
