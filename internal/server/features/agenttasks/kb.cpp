// The knowledge-base reminder: prompts of a chat tied to a knowledge base's
// main node are counted, and every 20th one asks the agent, as an agent
// task, to propose what is worth keeping under that node.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/server/core/services.h"
#include "internal/server/features/agenttasks/agenttasks.h"

namespace juv::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kKBBusy = 750s;
constexpr auto kKBTaskTimeout = 720s;
constexpr auto kKBPingInterval = 180s;
const char* const kKBPing =
    "Đã đề xuất các ý quan trọng vào KB (POST /api/cloud/kb/append status=proposed) chưa? Trùng thì update node cũ. "
    "Chỉ đề xuất, chờ người duyệt.";

}  // namespace

std::string buildKBSummarizePrompt(const std::string& space, const std::string& mainPath, int64_t mainID,
                                   int threshold) {
  std::string s = fmt::format(
      "[KB GHI NHỚ] Hội thoại đã đạt {} lượt. Lọc các Ý QUAN TRỌNG (kết luận/quy tắc/feedback) đáng lưu vào bộ nhớ "
      "nhánh \"{}\" (space {}).\n",
      threshold, mainPath, space);
  s += fmt::format(
      "Nhánh chính = node id {0}. Nếu cần xem cây con để chọn đúng nhánh: GET /api/cloud/kb/subtree?id={0}&depth=4.\n",
      mainID);
  s +=
      "Với mỗi ý: (1) chọn ĐÚNG nhánh con trong subtree của nhánh chính; chưa có thì đề xuất tên nhánh mới. (2) gọi "
      "POST /api/cloud/kb/append {space,parent_id,kind,name,body,tags} status 'proposed'. (3) trùng ý đã có → cập nhật "
      "node cũ (PUT /kb/node/{id}), đừng tạo trùng.\n";
  s += "Chỉ ĐỀ XUẤT, KHÔNG tự chốt — chờ người duyệt trên plugin. Tóm gọn, đối chiếu thực tế, KHÔNG bịa.";
  return s;
}

std::optional<KBConvMain> AgentTasks::cloudKBConvMain(int64_t conv) {
  auto r = s_.cloud.call("GET", "/api/app/kb/conv-main?conv_id=" + std::to_string(conv), std::nullopt);
  if (!r.ok()) return std::nullopt;
  KBConvMain m;
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return m;
  if (auto it = j.find("found"); it != j.end() && it->is_boolean()) m.found = it->get<bool>();
  if (auto it = j.find("space"); it != j.end() && it->is_string()) m.space = it->get<std::string>();
  if (auto it = j.find("main_node_id"); it != j.end() && it->is_number_integer()) m.mainNodeID = it->get<int64_t>();
  return m;
}

std::string AgentTasks::cloudKBNodeName(int64_t node) {
  auto r = s_.cloud.call("GET", "/api/app/kb/node?id=" + std::to_string(node), std::nullopt);
  if (!r.ok()) return "";
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("name");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void AgentTasks::kbOnPrompt(int64_t conv) {
  if (conv <= 0 || kbIsBusy(conv)) return;
  auto main = cloudKBConvMain(conv);
  if (!main || !main->found || main->mainNodeID == 0) return;
  {
    std::lock_guard lk(kbMu_);
    // A reminder may have started while the cloud answered.
    if (kbBusy_.count(conv)) return;
    int n = ++kbCounts_[conv];
    if (n < kKBThreshold) return;
    kbCounts_[conv] = 0;
    kbBusy_[conv] = true;
  }
  group_.Go("kb-summary/" + std::to_string(conv), [this, conv, m = *main] { kbFireSummary(conv, m, kKBThreshold); });
}

void AgentTasks::kbFireSummary(int64_t conv, KBConvMain main, int threshold) {
  group_.After("kb_inject/kbFireSummary", kKBBusy, [this, conv] {
    std::lock_guard lk(kbMu_);
    kbBusy_.erase(conv);
  });
  std::string path = cloudKBNodeName(main.mainNodeID);
  if (path.empty()) path = "node#" + std::to_string(main.mainNodeID);
  (void)agentTaskWatchCb(conv, buildKBSummarizePrompt(main.space, path, main.mainNodeID, threshold), kKBPing,
                         kKBTaskTimeout, kKBPingInterval, nullptr);
}

bool AgentTasks::kbIsBusy(int64_t conv) {
  std::lock_guard lk(kbMu_);
  return kbBusy_.count(conv) > 0;
}

int AgentTasks::kbCount(int64_t conv) {
  std::lock_guard lk(kbMu_);
  auto it = kbCounts_.find(conv);
  return it == kbCounts_.end() ? 0 : it->second;
}

}  // namespace juv::server
