// The command line and the environment, read the way the board's scripts
// expect: options "/" or "-" with a letter in either case and the value
// glued to it, numbers read leniently, and environment names matched by
// containment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"

namespace qtrak {

// Blanks and tabs skipped, an optional '+' or '-', then decimal digits up
// to the first other character; no digits give 0. Overlong numbers wrap
// modulo 2^32 (2^16) as the 32-bit (16-bit) arithmetic of the board's
// scripts always saw them.
std::int32_t parse_number32(std::string_view text);
std::int16_t parse_number16(std::string_view text);

// An argument whose first character is '-' or '/'.
bool is_option(std::string_view arg);
// The option letter in upper case; '\0' for a bare "-" or "/".
char option_letter(std::string_view arg);
// Everything after the letter; empty when nothing follows it, and never
// cut short.
std::string_view option_value(std::string_view arg);

// What the walk has to do after an argument has been applied.
enum class OptionStep {
    next,        // go on with the next argument
    node_setup,  // /N: node set-up follows when BRAXEN was found
    receive,     // /R
    send,        // /S: the arguments after it are the batch
};

// /E's value by its first letter: S skip, R rename, O overwrite; `current`
// for anything else.
ExistingFile existing_from_letter(std::string_view value, ExistingFile current);

// A long option ("--all-completed", "--existing=rename"): the same
// settings as its letter. False for a name it does not know, which is
// ignored like an unknown letter.
bool apply_long_option(Session& s, std::string_view arg);

// Applies one argument's settings (any letter but R, S and N's node set-up
// takes full effect here). Non-options and unknown letters change nothing.
OptionStep apply_argument(Session& s, std::int16_t& driver_type, std::string_view arg);

// COMDRV's value: FOSSIL, DIGI, STARGATE, ARNET compared with its
// beginning in that order, ignoring case; DRIVER_UART for anything else.
std::int16_t driver_from_comdrv(std::string_view value);
// /D's value by its first letter (F, S, D, A); `current` otherwise.
std::int16_t driver_from_letter(std::string_view value, std::int16_t current);
// /U's value with one trailing '/' or '\' removed, then one '/'.
std::string upload_dir_from(std::string_view value);
// BRAXEN's value with one '/' appended, whatever it ends in.
std::string board_dir_from(std::string_view value);

// The first entry ("name=value") whose name contains `name`, ignoring case,
// answers with the text after its '='. Entries without '=' never answer.
// Long entries are passed over like any other: host environments carry
// long PATH and LS_COLORS entries, and a lookup that ended at one would
// hide COMDRV and BRAXEN depending on unrelated variables. The value is not
// cut, since BRAXEN is a host path.
std::optional<std::string> environment_lookup(const std::vector<std::string>& entries,
                                              std::string_view name);

// The process environment in its order.
std::vector<std::string> host_environment();

}  // namespace qtrak
