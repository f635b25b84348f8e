// The folder of the host's local stores that must exist even on a machine
// without a configuration directory.
#pragma once
#include <string>

#include "internal/base/result.h"

namespace juv::server {

// The configuration directory; when it cannot be determined, a private
// folder "juv-<uid>" (0700) in the system's temporary directory, refused
// when it is a link or not this user's.
Result<std::string> configDirOrTemp();

// The running program, symbolic links resolved; "juv" when unknown.
std::string juvBinPath();

// Answer capture and the output-silence tick run unless JUV_QA, trimmed, is "0".
bool qaBat();

}  // namespace juv::server
