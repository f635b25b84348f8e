// A chat's remote-inject settings record, kept in the owner's settings
// document ("modules" → "agent-chat" → "conversations" → the decimal id),
// its normalisation and the task timing it gives. Shared by the remote
// settings, the chat relay and the task watch.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/server/core/chat_tasks.h"

namespace juv::server {

struct RemoteInjectConfig {
  bool enabled = false;
  std::string password;  // stored unchanged on every write, never set here
  std::vector<std::string> collab;
  int pollSec = 0;
  int nudgeAfterMin = 0;
  int maxWaitMin = 0;
  std::string relayToken;
};
inline constexpr int defaultRemoteInjectPollSec = 1;
inline constexpr int defaultRemoteInjectNudgeMin = 3;
inline constexpr int defaultRemoteInjectMaxWaitMin = 30;

nlohmann::ordered_json remoteInjectConfigJSON(const RemoteInjectConfig& c);
// A stored value decoded member by member (a member of the wrong type is
// left at its zero value), not yet normalised.
RemoteInjectConfig remoteInjectConfigFromJSON(const nlohmann::json& j);
// The stored value decoded and normalised.
RemoteInjectConfig remoteInjectFromAny(const nlohmann::json& j);
// The ranges: poll 1..60 s, nudge-after 1..120 min, maximum wait 1..180 min.
void normalizeRemoteInjectConfig(RemoteInjectConfig& c);
// Trimmed, empty entries and repeats dropped, first occurrence and order kept.
std::vector<std::string> normalizeCollab(const std::vector<std::string>& in);
TaskTiming taskTimingOf(RemoteInjectConfig c);

// This machine's trimmed host name; "server" when the system gives none.
std::string serverHostName();

// The trimmed text as a decimal id above 0; "invalid conversation_id" otherwise.
Result<int64_t> parseRemoteInjectConvID(const std::string& s);

}  // namespace juv::server
