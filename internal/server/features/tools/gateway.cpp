#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/tools/tools.h"

namespace juv::server {

Tools::AiGoi Tools::toolAiGoi(const Request& r, const std::string& code) {
  if (!TrimSpace(r.header.Get("X-Juv-Tool-Key")).empty()) {
    // A key that is present decides alone.
    ToolKeyVerdict v = seams_.keys ? seams_.keys->kiem(r, code) : ToolKeyCheck().kiem(r, code);
    return {v.nhan, v.choPhep, v.lyDo};
  }
  if (s_.laChuMayGoi(r, nullptr)) return {"giao diện JUV", true, ""};
  // An agent is placed by its conversation key, never by a bare chat id.
  if (auto conv = convCuaNguoiGoi(s_, r)) return {"agent trong JUV #" + std::to_string(*conv), true, ""};
  const std::string conv = TrimSpace(r.header.Get("X-Juv-Conv"));
  if (conv.empty())
    return {"", false,
            "chưa được phép gọi tool — addon của JUV thì dùng khoá JUV_TOOL_KEY, agent trong JUV thì khai cuộc chat ở "
            "X-Juv-Conv, app ngoài thì xin Admin cấp khoá ở Quản lý gói → Addon"};
  return {"", false, "cuộc chat #" + conv + " không phải cuộc chat JUV đang chạy"};
}

void Tools::handleToolGoi(ResponseWriter& w, Request& r) {
  static constexpr std::string_view kTruoc = "/api/tool/";
  std::string code = r.path.size() > kTruoc.size() ? r.path.substr(kTruoc.size()) : "";
  while (!code.empty() && code.front() == '/') code.erase(0, 1);
  while (!code.empty() && code.back() == '/') code.pop_back();
  AiGoi who = toolAiGoi(r, code);
  if (!who.choPhep) return writeJSON(w, 403, nlohmann::ordered_json{{"ok", false}, {"error", who.lyDo}});
  auto m = toolTheoMa(code);
  if (!m) return writeError(w, 404, "không có món nào mã \"" + code + "\" — xem GET /api/tools");
  if (m->Goi.empty()) return writeError(w, 501, "món \"" + m->Ten + "\" chưa có cửa gọi, hiện chỉ cài được");
  if (!m->San || !m->San()) {
    return writeJSON(
        w, 409,
        nlohmann::ordered_json{
            {"ok", false},
            {"ma", m->Ma},
            {"san_sang", false},
            {"error", "món \"" + m->Ten + "\" chưa sẵn sàng trên máy này — cài ở Quản lý gói → Addon rồi thử lại"},
            {"cai", "/api/tools/install"}});
  }
  if (!s_.phucVuRoute) return writeError(w, 500, "chưa có bảng route");
  Request fwd = r;
  const size_t q = r.target.find('?');
  fwd.path = m->Goi;
  fwd.rawPath = m->Goi;
  fwd.target = m->Goi + (q == std::string::npos ? "" : r.target.substr(q));
  s_.phucVuRoute(w, fwd);
}

}  // namespace juv::server
