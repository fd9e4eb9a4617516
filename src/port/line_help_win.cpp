/*
 * Help texts for a Windows host, where a line may be a COM port or an inherited handle.
 */
#include "port/line_help.h"

namespace qtrak {

std::string_view line_help_environment() {
    // The doubled backslashes print as \\.\COM10.
    return "  QTRAK_COM<n>  where COM<n> is: a COM port (COM3, \\\\.\\COM10); - (standard\n"
           "                input and output; the screen goes to standard error); fd:N (a\n"
           "                socket or pipe handle inherited from the caller, as a board\n"
           "                passes it); -,telnet or fd:N,telnet (either, carrying a telnet\n"
           "                connection: qtrak does the escaping); unset: COM<n>, or - with\n"
           "                the FOSSIL driver\n";
}

std::string_view line_help_examples() {
    // No blank stands before && because cmd would make it part of the variable's value, and
    // "telnet " with a blank is not a known option.
    return "  qtrak /B57600 /P3 /Uincoming /R\n"
           "  qtrak /B57600 /P3 /S *.ZIP README.TXT\n"
           "  cmd /c \"set QTRAK_COM1=fd:%h,telnet&& qtrak /B115200 /P1 /U%g /R\"\n";
}

std::string_view line_help_manual() { return "qtrak.html, beside qtrak.exe"; }

}  // namespace qtrak
