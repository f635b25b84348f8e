// Named prompt texts: the cloud's current text of a name, else the host's
// built-in one, else the caller's default.
#pragma once
#include <map>
#include <string>

#include "internal/auth/cloudcore.h"

namespace juv::server {

// Built-in texts by name; filled at start-up, read without a lock afterwards.
std::map<std::string, std::string>& agentPromptFallbacks();
// Adds or replaces one built-in text; only during start-up.
void DangKyAgentPrompt(const std::string& name, const std::string& text);

// One cloud request per lookup, no cache; any cloud failure is silent.
std::string LayAgentPrompt(auth::CloudCore& cloud, const std::string& name, const std::string& macDinh);

// Replaces every "{{key}}" in one left-to-right pass; inserted values are
// not scanned again and unknown placeholders stay.
std::string dienBienPrompt(const std::string& text, const std::map<std::string, std::string>& vars);

}  // namespace juv::server
