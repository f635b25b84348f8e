#include "internal/server/core/remote_inject.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// A stored number; anything but a number reads as 0, and values beyond int
// are held at its ends before the ranges apply.
int soCuaBanGhi(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  const double v = it->get<double>();
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

std::string chuCuaBanGhi(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

nlohmann::ordered_json remoteInjectConfigJSON(const RemoteInjectConfig& c) {
  nlohmann::ordered_json j{{"enabled", c.enabled}};
  if (!c.password.empty()) j["password"] = c.password;
  if (!c.collab.empty()) j["collab"] = c.collab;
  j["poll_sec"] = c.pollSec;
  j["nudge_after_min"] = c.nudgeAfterMin;
  j["max_wait_min"] = c.maxWaitMin;
  if (!c.relayToken.empty()) j["relay_token"] = c.relayToken;
  return j;
}

RemoteInjectConfig remoteInjectConfigFromJSON(const nlohmann::json& j) {
  RemoteInjectConfig c;
  if (!j.is_object()) return c;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) c.enabled = it->get<bool>();
  c.password = chuCuaBanGhi(j, "password");
  if (auto it = j.find("collab"); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) c.collab.push_back(e.get<std::string>());
  c.pollSec = soCuaBanGhi(j, "poll_sec");
  c.nudgeAfterMin = soCuaBanGhi(j, "nudge_after_min");
  c.maxWaitMin = soCuaBanGhi(j, "max_wait_min");
  c.relayToken = chuCuaBanGhi(j, "relay_token");
  return c;
}

RemoteInjectConfig remoteInjectFromAny(const nlohmann::json& j) {
  RemoteInjectConfig c = remoteInjectConfigFromJSON(j);
  normalizeRemoteInjectConfig(c);
  return c;
}

void normalizeRemoteInjectConfig(RemoteInjectConfig& c) {
  if (c.pollSec <= 0) c.pollSec = defaultRemoteInjectPollSec;
  if (c.pollSec > 60) c.pollSec = 60;
  if (c.nudgeAfterMin == 0) c.nudgeAfterMin = defaultRemoteInjectNudgeMin;
  if (c.nudgeAfterMin < 0) c.nudgeAfterMin = 1;
  if (c.nudgeAfterMin > 120) c.nudgeAfterMin = 120;
  if (c.maxWaitMin == 0) c.maxWaitMin = defaultRemoteInjectMaxWaitMin;
  if (c.maxWaitMin < 0) c.maxWaitMin = 1;
  if (c.maxWaitMin > 180) c.maxWaitMin = 180;
}

std::vector<std::string> normalizeCollab(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : in) {
    std::string t = TrimSpace(e);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

TaskTiming taskTimingOf(RemoteInjectConfig c) {
  normalizeRemoteInjectConfig(c);
  TaskTiming t;
  t.pollInterval = std::chrono::seconds(c.pollSec);
  t.nudgeAfter = std::chrono::minutes(c.nudgeAfterMin);
  t.maxWait = std::chrono::minutes(c.maxWaitMin);
  return t;
}

std::string serverHostName() {
  std::string h = TrimSpace(platform::Hostname());
  return h.empty() ? "server" : h;
}

Result<int64_t> parseRemoteInjectConvID(const std::string& s) {
  const std::string t = TrimSpace(s);
  if (t.empty() || t.size() > 18) return Err("invalid conversation_id");
  for (char c : t)
    if (c < '0' || c > '9') return Err("invalid conversation_id");
  int64_t v = std::stoll(t);
  if (v <= 0) return Err("invalid conversation_id");
  return v;
}

}  // namespace juv::server
