// Sending one file.
#pragma once

#include <string>

#include "protocol/context.h"
#include "protocol/outcome.h"

namespace qtrak {

// Offers, announces and streams the file at `path` under the bare `name`.
FileOutcome send_file(Context& ctx, const std::string& path, const std::string& name);

// Whether the batch goes on with its next file after this one.
bool batch_goes_on(const FileOutcome& sent);

}  // namespace qtrak
