// One output line of a headless agent run, in any agent's JSON stream form,
// turned into a small event for the UI: a progress or error note, a part of
// the answer, or nothing, with the agent's session id when the line shows it.
#pragma once
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>

namespace juv::juvagent {

struct StreamEvent {
  std::string Kind;  // "status", "text" or "" (nothing to show)
  std::string Text;  // a blank text shows nothing
};

// Never fails: unknown or malformed lines become notes or nothing.
std::pair<StreamEvent, std::string> ParseStreamLine(const std::string& line);

// Cut to max bytes followed by "…" when longer (bytes, not characters).
std::string TruncateText(const std::string& s, size_t max);
// The first non-empty text of an error-like value.
std::string valueText(const nlohmann::json& v);
// The text parts of a message object's "content".
std::string messageText(const nlohmann::json& v);
StreamEvent parsePiMessageUpdate(const nlohmann::json& obj);

}  // namespace juv::juvagent
