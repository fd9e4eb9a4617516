/*
 * Compares, splits and cleans byte strings without consulting a locale. The case-blind tests share
 * one prefix loop, and bare_name falls back on has_drive once it has walked to the front of the
 * path.
 */
#include "host/text.h"

namespace qtrak {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (ascii_upper(text[i]) != ascii_upper(word[i])) return false;
    }
    return true;
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
    // The sum keeps a word longer than the text from wrapping a subtraction; an empty word is
    // found at once, even in empty text.
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (starts_with_ignoring_case(text.substr(i), word)) return true;
    }
    return false;
}

bool has_drive(std::string_view path) {
    if (path.size() < 2 || path[1] != ':') return false;
    const char c = ascii_upper(path[0]);
    return c >= 'A' && c <= 'Z';
}

std::string_view bare_name(std::string_view path, Colons colons) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1]) &&
           !(colons == Colons::any && path[cut - 1] == ':')) {
        --cut;
    }
    // "A:FOO" has no separator, so a drive-only walk reaches 0 and the cut moves to 2, giving
    // "FOO".
    if (cut == 0 && has_drive(path)) cut = 2;
    return path.substr(cut);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Past the end this yields 0, which fits no range below, so a sequence cut short by the
        // end of the text keeps its bytes.
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        if (b < 0x20 || b == 0x7F) {
            out += '?';
        } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += '?';
            i += 1;
        } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += '?';
            i += 2;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace qtrak
