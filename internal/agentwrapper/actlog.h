// The plain log of what happened to agents: one JSON object per line in
// logs/juvagent.log of the configuration directory, secrets and the home
// path masked, rotated to a single ".1" copy past 8 MiB.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace juv::agentwrapper {

inline constexpr uint64_t kActLogMax = 8ull << 20;

struct actLogEntry {
  std::string At;
  std::string Action;
  std::string AgentID;
  std::string ConvKey;
  std::string Cwd;
  std::string SessionID;
  bool SafeMode = false;
  std::string Args;
  std::string Resolved;
  int64_t Count = 0;
  int64_t MS = 0;
  std::string Err;

  nlohmann::ordered_json ToJSON() const;
};

// "" when the configuration directory cannot be had (then nothing is logged).
std::string ActLogPath();
// Stamps, masks and appends one wrapper record.
void logAct(actLogEntry e);
// Appends an event record (caller keys plus "at" and "action"); never fails.
void LogEvent(const std::string& action, const nlohmann::json& fields);
// Recent important records, oldest first: at most 40 and 16384 bytes as JSON.
std::vector<nlohmann::json> DocGanDay();

void writeActLine(const std::string& path, const std::string& line);
nlohmann::json cheMap(const nlohmann::json& fields);
std::vector<nlohmann::json> docGanDayTu(const std::string& path, size_t maxRecords, size_t maxBytes);

// Local time with milliseconds and the zone as ±hh:mm, or "Z" for UTC.
std::string actLogTime();

// The cleaner every logged text passes: terminal escapes and carriage
// returns removed, secrets replaced by "***REDACTED***", a home-folder prefix
// replaced by "~", then trimmed.
std::string LamSachDauRa(std::string_view s);
// Lets the host hand in the session manager's cleaner so that one rule set
// masks every log; nullptr restores the built-in one.
void SetLogCleaner(std::function<std::string(std::string_view)> fn);
std::string cheText(std::string_view s);

}  // namespace juv::agentwrapper
