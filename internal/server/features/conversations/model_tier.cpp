// Model tiers: the cloud prompt "juv_model_tier" maps agent and tier to the
// extra arguments that pick the tier's models; and the slash-command tests
// of prompts.
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {

bool tierHopLe(const std::string& tier) {
  if (tier.size() > 20) return false;
  for (char c : tier)
    if (c < 'a' || c > 'z') return false;
  return true;
}

std::string Conversations::modelTierBangTai() {
  std::lock_guard l(tierMu_);
  if (tierCo_ && std::chrono::steady_clock::now() - tierLuc_ < std::chrono::seconds(60)) return tierBang_;
  tierBang_.clear();
  auto a = s.cloud.callRaw("GET", "/api/app/prompts/juv_model_tier", std::nullopt);
  if (a.ok() && a.status >= 200 && a.status <= 299) tierBang_ = a.body;
  // A failed load is cached too: no retry for the same 60 s.
  tierLuc_ = std::chrono::steady_clock::now();
  tierCo_ = true;
  return tierBang_;
}

void Conversations::quenModelTier() {
  std::lock_guard l(tierMu_);
  tierCo_ = false;
  tierBang_.clear();
}

namespace {

// Cloud text becomes an agent's command line: a tier's list is taken whole
// or not at all, so a cut could never change what an argument means.
std::optional<std::vector<std::string>> dsThamSo(const nlohmann::json& list) {
  if (!list.is_array() || list.size() > kTierThamSoToiDa) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (!e.is_string()) return std::nullopt;
    const auto& v = e.get_ref<const std::string&>();
    if (v.size() > kTierThamSoDai) return std::nullopt;
    for (unsigned char ch : v)
      if (ch < 0x20 || ch == 0x7f) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> modelTierArgs(const std::string& table, const std::string& agentID,
                                                      const std::string& tier) {
  const std::string t = TrimSpace(tier);
  if (t.empty() || TrimSpace(table).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(table, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const std::string agent = TrimSpace(agentID);
  auto a = j.find(agent);
  if (a == j.end() || !a->is_object()) return std::nullopt;
  auto list = a->find(t);
  if (list == a->end()) return std::nullopt;
  auto out = dsThamSo(*list);
  if (!out) logx::Printf("juv_model_tier {}/{}: bỏ qua danh sách tham số không hợp lệ", agent, t);
  return out;
}

nlohmann::ordered_json modelTierBangHienThi(const std::string& table) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto j = nlohmann::json::parse(table, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [agent, tiers] : j.items()) {
    if (!tiers.is_object()) continue;
    for (const auto& [tier, list] : tiers.items()) {
      if (!tierHopLe(tier)) continue;
      if (auto args = dsThamSo(list)) out[agent][tier] = *args;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> Conversations::modelTierArgsChoConv(const std::string& agentID,
                                                                            const std::string& tier) {
  if (TrimSpace(tier).empty()) return std::nullopt;
  return modelTierArgs(modelTierBangTai(), agentID, tier);
}

std::pair<std::string, bool> modelGachKeppo(const std::string& prompt, ModelPlaylists& models) {
  std::string t = TrimSpace(prompt);
  if (t.rfind("/model", 0) != 0) return {"", false};
  if (t.size() > 6 && t[6] != ' ' && t[6] != '\t') return {"", false};
  std::string rest = TrimSpace(t.substr(6));
  return {models.chuanHoaKeppoPiModel(rest), true};
}

}  // namespace juv::server
