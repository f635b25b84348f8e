// Timer flags: the chats that an enabled scheduled job types prompts into
// carry a timer in the list the UI is sent.
#include <nlohmann/json.hpp>
#include <set>

#include "internal/auth/cloudcore.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {

namespace {
constexpr int kJobsPage = 100;
// A cloud that keeps reporting more jobs than it hands out is not followed for ever.
constexpr int kJobsPagesMax = 100;
}  // namespace

std::optional<std::vector<int64_t>> timerTargets(auth::CloudCore& cloud) {
  std::vector<int64_t> out;
  int64_t offset = 0;
  for (int page = 0; page < kJobsPagesMax; ++page) {
    auto r = cloud.call(
        "GET",
        "/api/app/scheduler/jobs?enabled=1&limit=" + std::to_string(kJobsPage) + "&offset=" + std::to_string(offset),
        std::nullopt);
    if (!r.ok()) return std::nullopt;
    auto j = nlohmann::json::parse(*r, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto jobs = j.find("jobs");
    if (jobs == j.end() || !jobs->is_array()) break;
    for (const auto& job : *jobs) {
      if (!job.is_object()) continue;
      auto en = job.find("enabled");
      auto mode = job.find("action_mode");
      auto target = job.find("target_conv_id");
      if (en == job.end() || !en->is_boolean() || !en->get<bool>()) continue;
      if (mode == job.end() || !mode->is_string() || mode->get<std::string>() != "inject") continue;
      if (target == job.end() || !target->is_number_integer() || target->get<int64_t>() == 0) continue;
      out.push_back(target->get<int64_t>());
    }
    offset += static_cast<int64_t>(jobs->size());
    auto total = j.find("total");
    if (jobs->empty() || total == j.end() || !total->is_number_integer() || offset >= total->get<int64_t>()) break;
  }
  return out;
}

void enrichConversationsTimer(auth::CloudCore& cloud, std::vector<auth::Conversation>& list) {
  auto targets = timerTargets(cloud);
  if (!targets || targets->empty()) return;
  const std::set<int64_t> set(targets->begin(), targets->end());
  for (auto& c : list)
    if (set.count(c.ID)) c.TimerEnabled = true;
}

}  // namespace juv::server
