// Small text rules that several layers share: DOS compares names without
// regard to case, splits paths at either slash, and strips a drive.
#pragma once

#include <string>
#include <string_view>

namespace qtrak {

// ASCII only: DOS folded nothing else, and a host locale must not change
// which file a name finds.
constexpr char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_case(std::string_view text, std::string_view word);
bool contains_ignoring_case(std::string_view text, std::string_view word);

// '/' on the host, '\' as DOS wrote it.
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

// A DOS drive ("A:") at the front of `path`. Only a letter and a colon
// there count; elsewhere a colon is an ordinary character of a host name.
bool has_drive(std::string_view path);

// Which colons end a directory part.
enum class Colons {
    drive_only,  // a host path: only "A:" at the front
    any,         // a name from the far end: every colon, as DOS meant it
};

// The name without its directory and drive: the characters after the last
// separator, else after the drive (or, with Colons::any, the last colon).
std::string_view bare_name(std::string_view path, Colons colons = Colons::drive_only);

// The text as it may stand inside one line of a log: every character that
// some reader takes as a line end or a control shows as '?', one for each
// character. The C0 controls and DEL, the C1 controls written in UTF-8
// (U+0085, NEL, among them) and the Unicode line and paragraph separators
// U+2028 and U+2029. Every other byte stays, so a name in another code page
// (CP437's letters from 80h) keeps its bytes.
std::string one_line(std::string_view text);

}  // namespace qtrak
