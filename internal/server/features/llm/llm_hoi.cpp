// One plain answer for a host feature, through the host's own gateway
// endpoint on loopback with the host's internal tool key: the same engines,
// playlists and error codes as any other caller.
#include <re2/re2.h>

#include "internal/httpc/httpc.h"
#include "internal/logx/log.h"
#include "internal/server/core/caller.h"
#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/nguon.h"

namespace juv::server {

using llmutil::catTrang;

namespace {

constexpr size_t kHoiToiDa = 8u << 20;
constexpr auto kHoiThem = std::chrono::seconds(10);

}  // namespace

std::string zidoriLLMLoi::text() const { return Nguon.empty() ? LyDo : LyDo + " (nguồn " + Nguon + ")"; }

std::string zidoriLLMGoAnToan(const std::string& text) {
  std::string s = text;
  static const RE2 diaChi(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>]+)");
  static const RE2 email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  // Keys: a short lower-case head and a hyphen before a long secret.
  static const RE2 khoa(R"(\b([A-Za-z]{2,8})[-_][A-Za-z0-9_\-]{12,})");
  static const RE2 trang(R"(\s+)");
  RE2::GlobalReplace(&s, diaChi, "(địa chỉ ẩn)");
  RE2::GlobalReplace(&s, "pl:pl-preset-juvmem", "Playlist Zidori");
  RE2::GlobalReplace(&s, email, "***@***");
  RE2::GlobalReplace(&s, khoa, "\\1-***");
  RE2::GlobalReplace(&s, trang, " ");
  s = catTrang(s);
  // At most 240 characters, whole characters only.
  size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) >> 6) == 2) continue;
    if (n == 240) break;
    ++n;
  }
  if (i < s.size()) s = s.substr(0, i) + "…";
  return s;
}

std::pair<std::string, std::string> LLM::zidoriLLMNguonDaPhucVu(const std::string& model, const std::string&) {
  const std::string tt = cpa::TienToCua(model);
  if (!tt.empty())
    if (std::string mo = p_.moTaNguon(tt); !mo.empty()) return {mo, cpa::BoTienTo(model)};
  return {zidoriLLMNguonKe(), cpa::BoTienTo(model)};
}

// The memory work's own playlist setting is not kept yet: its preset.
std::string LLM::zidoriLLMNguonKe() { return p_.moTaNguonKePL("pl-preset-juvmem"); }

std::pair<zidoriLLMKQ, std::optional<zidoriLLMLoi>> LLM::llmHoiEngine(const std::string& engine, bool khongWeb,
                                                                      const std::vector<zidoriLLMTin>& tin,
                                                                      int maxTokens, std::chrono::milliseconds limit) {
  const auto t0 = std::chrono::steady_clock::now();
  nlohmann::json msgs = nlohmann::json::array();
  for (const auto& m : tin) msgs.push_back({{"role", m.Role}, {"content", m.Content}});
  nlohmann::json body{{"engine", engine},
                      {"stream", false},
                      {"timeout_s", static_cast<int64_t>(limit.count() / 1000)},
                      {"messages", msgs}};
  if (maxTokens > 0) body["max_tokens"] = maxTokens;
  if (khongWeb) body["khong_duoi_web"] = true;
  const std::string raw = body.dump();

  httpc::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + localURLPort(s_.localURL) + "/v1/chat/completions";
  rq.headers = {{"Content-Type", "application/json"}, {"X-Juv-Tool-Key", toolKhoaNoiBo ? toolKhoaNoiBo() : ""}};
  rq.body = raw;
  rq.timeout = limit + kHoiThem;
  rq.cap = kHoiToiDa;
  rq.atCap = httpc::AtCap::Stop;
  auto r = httpc::Perform(rq);
  if (!r.ok())
    return {{}, zidoriLLMLoi{zidoriLLMNguonKe(), zidoriLLMGoAnToan("không gọi được cổng LLM: " + r.error().msg)}};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  logx::Printf("zidori: JUV LLM gọi {} status={} bytes_vao={} bytes_ra={} ms={}", engine, r->status, raw.size(),
               r->body.size(),
               std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  const bool obj = j.is_object();
  const bool coLoi = obj && j.contains("error") && j["error"].is_object();
  if (r->status != 200 || coLoi) {
    std::string ly;
    if (coLoi)
      if (auto m = j["error"].find("message"); m != j["error"].end() && m->is_string()) ly = catTrang(*m);
    if (ly.empty() && obj)
      if (auto m = j.find("ma_loi"); m != j.end() && m->is_string()) ly = m->get<std::string>();
    if (ly.empty()) ly = "cổng LLM trả mã " + std::to_string(r->status);
    return {{}, zidoriLLMLoi{zidoriLLMNguonKe(), zidoriLLMGoAnToan(ly)}};
  }
  auto text = [&](const char* k) {
    auto it = obj ? j.find(k) : j.end();
    return obj && it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto [nguon, model] = zidoriLLMNguonDaPhucVu(text("model_used"), text("engine_used"));
  std::string t = text("text");
  if (catTrang(t).empty()) return {{}, zidoriLLMLoi{nguon, "model trả lời rỗng"}};
  return {zidoriLLMKQ{t, nguon, model}, std::nullopt};
}

}  // namespace juv::server
