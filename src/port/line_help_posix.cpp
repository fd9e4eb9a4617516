/*
 * Help texts for a POSIX host, as string literals that need no storage of their own; the line
 * breaks and indents are part of the text.
 */
#include "port/line_help.h"

namespace qtrak {

std::string_view line_help_environment() {
    return "  QTRAK_COM<n>  where COM<n> is: a tty path (/dev/ttyUSB0); - (standard input\n"
           "                and output; the screen goes to standard error); fd:N (a\n"
           "                descriptor inherited from the caller); -,telnet or fd:N,telnet\n"
           "                (either, carrying a telnet connection: qtrak does the escaping);\n"
           "                unset: /dev/ttyS<n-1>, or - with the FOSSIL driver\n";
}

std::string_view line_help_examples() {
    // The quotes around *.ZIP keep the shell from expanding it, so the pattern itself reaches
    // qtrak.
    return "  QTRAK_COM1=/dev/ttyUSB0 qtrak /B57600 /P1 /Uincoming /R\n"
           "  QTRAK_COM1=/dev/ttyUSB0 qtrak /B57600 /P1 /S '*.ZIP' README.TXT\n";
}

std::string_view line_help_manual() { return "qtrak(1)"; }

}  // namespace qtrak
