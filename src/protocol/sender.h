// Sending one file.
#pragma once

#include <string>

namespace qtrak {

// 1: go on with the batch (sent, skipped by the receiver, or no such file);
// 0: the batch is over. Ends the session itself in some cases.
int send_file(const std::string& path, const std::string& name);

}  // namespace qtrak
