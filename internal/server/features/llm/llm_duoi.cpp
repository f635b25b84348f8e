// The last-resort chain: OpenCode, then the seven web chat sites in a
// rotating order that starts after the last one that answered (kept in a
// small file across restarts); and whether a request named a source at all.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/paths.h"

namespace juv::server {

namespace {

std::mutex& rrMu() {
  static std::mutex mu;
  return mu;
}

std::string ocServeDir() {
  std::string h = cpa::homeDir();
  return h.empty() ? "" : h + "/.config/juv";
}

std::string rrPath() { return ocServeDir() + "/llm_web_playlist_rr.json"; }

}  // namespace

const std::vector<std::string>& llmWebRR7() {
  static const std::vector<std::string> v{"qox:chatgpt-prompt",    "qox:claude-prompt",   "qox:grok-prompt",
                                          "qox:perplexity-prompt", "qox:deepseek-prompt", "qox:copilot-prompt",
                                          "qox:poe-prompt"};
  return v;
}

int llmWebRRDoc() {
  if (ocServeDir().empty()) return 0;
  auto raw = fsx::DocFile(rrPath());
  if (!raw.ok()) return 0;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return 0;
  auto it = j.find("next");
  if (it == j.end() || !it->is_number_integer()) return 0;
  int64_t n = it->get<int64_t>();
  return n < 0 ? 0 : static_cast<int>(n % 7);
}

std::vector<std::string> llmWebRRXoay() {
  int k;
  {
    std::lock_guard l(rrMu());
    k = llmWebRRDoc();
  }
  std::vector<std::string> out;
  for (int i = 0; i < 7; ++i) out.push_back(llmWebRR7()[static_cast<size_t>((k + i) % 7)]);
  return out;
}

void llmWebRRTien(const std::string& engine) {
  const auto& v = llmWebRR7();
  auto it = std::find(v.begin(), v.end(), engine);
  if (it == v.end() || ocServeDir().empty()) return;
  const int next = static_cast<int>((it - v.begin() + 1) % 7);
  std::lock_guard l(rrMu());
  std::error_code ec;
  std::filesystem::create_directories(ocServeDir(), ec);
  if (ec) return;
  ::chmod(ocServeDir().c_str(), 0700);
  (void)fsx::GhiChac(rrPath(), nlohmann::json{{"next", next}}.dump(), 0600);
}

std::vector<std::string> llmChuoiTool(const std::vector<std::string>& cua) {
  std::vector<std::string> out;
  auto them = [&](const std::string& e) {
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  for (const auto& e : cua) them(e == "pl:pl-preset-opencode" ? "opencode" : e);
  them("opencode");
  for (const auto& e : llmWebRRXoay()) them(e);
  return out;
}

bool llmChiDinhTuGoi(const nlohmann::json& body) {
  auto tim = [&](const char* k) -> const nlohmann::json* {
    auto it = body.find(k);
    return it == body.end() ? nullptr : &*it;
  };
  auto [engine, eok] = llmChuoiTu(tim("engine"));
  if (!eok || !(engine.empty() || (engine.size() == 1 && engine[0] == "auto"))) return true;
  auto [group, gok] = llmChuoiTu(tim("model_group"));
  if (!gok || !group.empty()) return true;
  auto it = body.find("model_name");
  return it != body.end() && it->is_string() && !llmutil::catTrang(it->get<std::string>()).empty();
}

}  // namespace juv::server
