// Argument-list adjustments for Codex's interactive terminal UI: its simple
// mode (main screen, plain output) when the installed program knows the
// switches, their removal otherwise, and the per-conversation model first.
// Only argument lists change; no Codex file is written.
#pragma once
#include <string>
#include <vector>

namespace juv::juvagent {

using ArgList = std::vector<std::string>;

// The list without Codex's scrollback switches (codex only).
ArgList StripCodexScrollback(const std::string& agentID, const ArgList& args);
// The simple-mode prefix in front of the list (codex, interactive UI, a
// program that supports it); the program path may be empty (codex on PATH).
ArgList EnsureCodexScrollback(const std::string& agentID, const std::string& codexPath, const ArgList& args);
// "-m" and the model first, earlier model switches dropped (codex,
// interactive UI, non-empty model).
ArgList EnsureCodexModel(const std::string& agentID, const ArgList& args, const std::string& model);

// Whether the list starts Codex's interactive UI (no subcommand, or
// "resume"/"fork").
bool codexInteractiveTUI(const ArgList& args);
// Whether the Codex program's help mentions "--no-alt-screen"; one help run
// per program version (path, modification time, size).
bool codexBietNoAltScreen(const std::string& codexPath);

}  // namespace juv::juvagent
