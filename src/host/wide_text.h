// Windows only: names between the program's bytes and the wide API, and
// the host's errors in errno's terms.
#pragma once

#include <string>
#include <string_view>

namespace qtrak {

// A path for the wide API: UTF-8 when it is valid UTF-8, else the ANSI code
// page (a name as a DOS program wrote it).
std::wstring wide_path(std::string_view path);
// A name from the wide API as UTF-8.
std::string utf8_name(std::wstring_view name);

// The errno that says what a Windows error code says.
int errno_from_win(unsigned long error);

}  // namespace qtrak
