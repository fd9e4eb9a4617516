// The two ways a run goes on once the port is open. Neither returns.
#pragma once

#include <string>
#include <vector>

namespace qtrak {

[[noreturn]] void receive_mode();
// `args` are the program's arguments (args[0] the program name); `first` is
// the index of the argument after /S (args.size() when none follows).
[[noreturn]] void send_mode(const std::vector<std::string>& args, std::size_t first);

}  // namespace qtrak
