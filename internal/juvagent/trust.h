// Folder trust entries in the agent programs' own configuration files, so a
// program started by the host in a folder never stalls on its "do you trust
// this folder?" question inside a pseudo terminal.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/base/result.h"

namespace juv::juvagent {

// Records the folder as trusted for "claude", "codex" or "antigravity" (ids
// compared exactly); other agents are left alone. Failures are silent: at
// worst the program asks its question itself.
void TrustDir(const std::string& agentID, const std::string& dir);

// The writers behind TrustDir: home folder and absolute folder path. A file
// that cannot be read (other than missing) or parsed is left untouched.
Status trustClaude(const std::string& home, const std::string& dir);
Status trustCodex(const std::string& home, const std::string& dir);
Status trustAntigravity(const std::string& home, const std::string& dir);

// Two-space indented JSON and a final line feed, written atomically (0600).
Status writeJSONAtomic(const std::string& path, const nlohmann::json& v);

}  // namespace juv::juvagent
