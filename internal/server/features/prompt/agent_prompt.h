// Named prompt texts: the cloud's current text of a name, else the host's
// built-in one, else the caller's default.
#pragma once
#include <map>
#include <string>

#include "internal/auth/cloudcore.h"

namespace juv::server {

// The host's built-in texts by name.
std::map<std::string, std::string> agentPromptMacDinh();
// The cloud's current text of name, else the built-in one of fallbacks,
// else macDinh. One cloud request per lookup, no cache; any cloud failure
// is silent.
std::string LayAgentPrompt(auth::CloudCore& cloud, const std::map<std::string, std::string>& fallbacks,
                           const std::string& name, const std::string& macDinh);

// Replaces every "{{key}}" in one left-to-right pass; inserted values are
// not scanned again and unknown placeholders stay.
std::string dienBienPrompt(const std::string& text, const std::map<std::string, std::string>& vars);

}  // namespace juv::server
