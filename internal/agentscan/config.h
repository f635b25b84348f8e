// How the host calls the agent programs it found: the agents configuration
// file (registered path and argument lists per agent), the built-in flag
// profiles of eight programs, and the last agents scan a scanning agent
// delivered, with the token such an agent must present.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentscan {

using ArgList = std::vector<std::string>;

struct AgentConfig {
  std::string path;
  ArgList oneshot;
  ArgList start;
  ArgList new_session;
  ArgList resume;
};
using AgentsConfig = std::map<std::string, AgentConfig>;

struct AgentFlagProfile {
  std::optional<ArgList> oneshot;  // written as null when absent
  ArgList stream;
  ArgList resume_stream;
  std::optional<ArgList> start;  // written as null when absent, [] when empty
  ArgList new_session;
  ArgList resume;
  std::string note;

  nlohmann::ordered_json ToJSON() const;
};

// Files under ~/.config/juv (relative to the working folder without a home).
std::string ConfigPath();
std::string ScanFilePath();
std::string tokenPath();

// Empty when the file is missing or does not decode.
AgentsConfig ReadConfig();
// Replaces id's entry with path and the built-in profile's lists; the
// returned configuration holds the change even when the write failed.
std::pair<AgentsConfig, Status> MergeAgentConfig(const std::string& id, const std::string& path);
Status RemoveAgentConfig(const std::string& id);
nlohmann::ordered_json ConfigJSON(const AgentsConfig& cfg);

// A fresh map on every call; callers may change it.
std::map<std::string, AgentFlagProfile> DefaultFlagProfiles();

// Made once (32 hex characters, owner-only file) and kept across restarts.
juv::Result<std::string> IngestToken();
// Stores a delivered scan as compact JSON with sorted keys.
Status WriteScan(const std::string& raw);

void SetIngestMeta(int64_t at, const std::string& source, std::optional<nlohmann::json> check, bool raiseBanner);
void MarkSeen();
// Clears the ingest state and deletes the scan file; the token stays.
void Reset();
nlohmann::ordered_json Snapshot();

}  // namespace juv::agentscan
