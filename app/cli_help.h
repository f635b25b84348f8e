// Help and guide texts from the host's prompt store, the studio and tools
// commands, and the help of add-ons.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli.h"

namespace juv::app {

using BienPrompt = std::vector<std::pair<std::string, std::string>>;

// A prompt text of the host's store with its variables filled in; "" when
// the host has none (or cannot be reached).
std::string agentPromptText(const std::string& name, const BienPrompt& vars);
// The fetch used by inHelpServerTruoc; replaceable for tests.
extern std::function<std::string(const std::string&, const BienPrompt&)> helpPromptText;

// Prints the host's "juv_help_<key>" text, else the built-in one; always 0.
int inHelpServerTruoc(const std::string& key, std::string_view builtin);
// Prints a guide of the prompt store; 1 when there is none.
int cmdGuide(const std::string& name);
// "video" / "slide": forwards an action to the studio add-on.
int cmdStudio(const std::string& word, const std::vector<std::string>& rest);
// The host's outside tools and the tools add-ons declare.
int cmdTools();
void inToolCoBan();
int cmdToolsCai(const std::string& code);
// "task": the turn-end report of "task done [--hook]"; the task forms come with the task board.
int cmdTask(const std::vector<std::string>& a);
// A Codex turn-complete notification of one of its side prompts.
bool codexNotifyLaPhu(const std::string& arg);

// Add-on help.
int cmdPluginHelp(const std::string& id, const std::vector<std::string>& more);
int inKetQuaHelp(const std::string& id, const std::string& body);
std::string lamSachChuHelp(std::string_view text);
CLIOutcome helpAddonKhongLenh(const std::string& name);

// Built-in help text of a help key ("" for an unknown key).
std::string_view helpCoSan(std::string_view key);
// Built-in general help, for when the app has no guide to give.
std::string_view helpChungCoSan();

}  // namespace juv::app
