/*
 * Turns command-line arguments into settings, one argument per call, and looks up environment
 * variables. apply_argument strips the option letter, hands the rest to a small converter and
 * stores the result in the Session or the driver type. Its OptionStep tells the caller whether to
 * go on, set up the node, or start receiving or sending. Nothing here reports an error: an unknown
 * letter is passed over, and text without digits counts as 0.
 */
#include "session/options.h"

#include "host/text.h"

#include <unistd.h>

namespace qtrak {

namespace {

char first_letter(std::string_view value) { return value.empty() ? '\0' : ascii_upper(value[0]); }

}  // namespace

std::int32_t parse_number32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Unsigned, so that an overlong number wraps instead of overflowing.
    std::uint32_t v = 0;
    // Stops at the first character that is no digit, so "38400x" gives 38400 and "x" gives 0.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10u + static_cast<std::uint32_t>(text[i] - '0');
    }
    // Negated while still unsigned, so "-2147483648" comes out right without signed overflow.
    if (negative) v = 0u - v;
    return static_cast<std::int32_t>(v);
}

// Keeps the low 16 bits: "65536" gives 0 and "40000" gives -25536.
std::int16_t parse_number16(std::string_view text) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(parse_number32(text)));
}

bool is_option(std::string_view arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

// A lone "/" or "-" gives '\0', which matches no case in apply_argument.
char option_letter(std::string_view arg) { return arg.size() < 2 ? '\0' : ascii_upper(arg[1]); }

std::string_view option_value(std::string_view arg) {
    return arg.size() <= 2 ? std::string_view() : arg.substr(2);
}

std::int16_t driver_from_comdrv(std::string_view value) {
    struct Word {
        std::string_view word;
        std::int16_t driver;
    };
    static constexpr Word words[] = {
        {"FOSSIL", DRIVER_FOSSIL},
        {"DIGI", DRIVER_DIGIBOARD},
        {"STARGATE", DRIVER_STARGATE},
        {"ARNET", DRIVER_ARNET},
    };
    // Only the start of the value has to match, so "digiboard" selects DIGI; anything else falls
    // through to the UART.
    for (const Word& w : words) {
        if (starts_with_ignoring_case(value, w.word)) return w.driver;
    }
    return DRIVER_UART;
}

// An unknown or absent letter keeps the driver chosen so far.
std::int16_t driver_from_letter(std::string_view value, std::int16_t current) {
    switch (first_letter(value)) {
    case 'F': return DRIVER_FOSSIL;
    case 'S': return DRIVER_STARGATE;
    case 'D': return DRIVER_DIGIBOARD;
    case 'A': return DRIVER_ARNET;
    default: return current;
    }
}

// Drops one trailing separator before adding its own, so "/up" and "/up/" both give "/up/"; an
// empty value gives "/".
std::string upload_dir_from(std::string_view value) {
    if (!value.empty() && is_separator(value.back())) value.remove_suffix(1);
    std::string dir(value);
    dir += '/';
    return dir;
}

// Adds the slash without looking for one: "/bbs" gives "/bbs/", but "/bbs/" gives "/bbs//".
std::string board_dir_from(std::string_view value) {
    std::string dir(value);
    dir += '/';
    return dir;
}

ExistingFile existing_from_letter(std::string_view value, ExistingFile current) {
    switch (first_letter(value)) {
    case 'S': return ExistingFile::skip;
    case 'R': return ExistingFile::rename;
    case 'O': return ExistingFile::overwrite;
    default: return current;
    }
}

// False means an unknown option or value, with the session left unchanged. Values must match
// exactly in lower case, unlike the letters after /E.
bool apply_long_option(Session& s, std::string_view arg) {
    if (arg == "--all-completed") {
        s.all_completed = true;
        return true;
    }
    constexpr std::string_view EXISTING = "--existing=";
    if (arg.starts_with(EXISTING)) {
        const std::string_view value = arg.substr(EXISTING.size());
        if (value == "skip") s.existing = ExistingFile::skip;
        else if (value == "rename") s.existing = ExistingFile::rename;
        else if (value == "overwrite") s.existing = ExistingFile::overwrite;
        else return false;
        return true;
    }
    return false;
}

OptionStep apply_argument(Session& s, std::int16_t& driver_type, std::string_view arg) {
    if (!is_option(arg)) return OptionStep::next;
    if (arg.starts_with("--")) {
        apply_long_option(s, arg);
        return OptionStep::next;
    }
    std::string_view value = option_value(arg);
    switch (option_letter(arg)) {
    case 'A': s.all_completed = true; break;
    case 'B': s.connect_rate = parse_number32(value); break;
    case 'D': driver_type = driver_from_letter(value, driver_type); break;
    case 'E': s.existing = existing_from_letter(value, s.existing); break;
    case 'F': s.hold_rts_on_write = true; break;
    case 'K': s.keep_partial = false; break;
    case 'L': s.locked_rate = parse_number32(value); break;
    // The node is stored before returning, so the caller's node setup can already read it.
    case 'N': s.node = parse_number16(value); return OptionStep::node_setup;
    case 'P':
        // Counted from 1 on the command line: /P0 and no digits give -1.
        s.port_index = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<std::uint16_t>(parse_number16(value)) - 1u));
        break;
    case 'Q': s.quick = true; break;
    case 'R': return OptionStep::receive;
    // Returned at once because the arguments after /S are file specifications or a list file, not
    // options.
    case 'S': return OptionStep::send;
    case 'T':
        switch (first_letter(value)) {
        case 'W':
        case 'O': s.release_int2f = true; break;
        case 'D': s.release_desqview = true; break;
        default: break;
        }
        break;
    case 'U': s.upload_dir = upload_dir_from(value); break;
    default: break;
    }
    return OptionStep::next;
}

// The first entry whose variable name contains `name` wins, in any case, so the order of entries
// matters. The value starts after the first '=': "A=b=c" gives "b=c". A variable set to nothing
// gives an empty string, not nullopt.
std::optional<std::string> environment_lookup(const std::vector<std::string>& entries,
                                              std::string_view name) {
    for (const std::string& entry : entries) {
        std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        if (contains_ignoring_case(std::string_view(entry).substr(0, eq), name)) {
            return entry.substr(eq + 1);
        }
    }
    return std::nullopt;
}

// Copies each entry, so later changes to the environment don't reach the returned list.
std::vector<std::string> host_environment() {
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

}  // namespace qtrak
