// The safe-mode page: the UI-only guard, the refusal to switch safe mode off
// through the API, the owner's safe chats with their document flags, one
// chat's document state and tier, and the clearing of a foreign-link flag
// behind the owner's safe-mode password.
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/docs.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/safemode/safemode.h"

namespace juv::server {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxThanConvOTP = 8192;
constexpr const char* kErrConv = "conv không hợp lệ";
constexpr const char* kErrKhongCfg = "không có thư mục cấu hình";

int64_t soCua(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

bool laThuMuc(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A single-quoted word for a POSIX shell: the owner pastes it.
std::string quoteSh(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<ConvOTP> docConvOTP(httpd::Request& r) {
  std::string body;
  while (body.size() < kMaxThanConvOTP) {
    auto n = r.ReadBody(body, kMaxThanConvOTP - body.size());
    if (!n.ok() || *n == 0) break;
  }
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ConvOTP o;
  if (auto it = j.find("conv"); it != j.end() && it->is_string()) o.conv = it->get<std::string>();
  if (auto it = j.find("otp"); it != j.end() && it->is_string()) o.otp = it->get<std::string>();
  if (!safegate::ConvHopLe(o.conv)) return std::nullopt;
  return o;
}

std::pair<std::string, std::string> safeDuongCo(const std::string& cfg, const std::string& conv) {
  auto dir = safegate::ThuMucConv(cfg, conv);
  return {(dir.ok() ? *dir : cfg + "/safe/" + conv) + "/" + safegate::kCoDirty,
          cfg + "/" + safegate::kThuMucDocsSua + "/" + conv};
}

bool Safemode::safemodChanUI(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (safemodNguonUIHopLe(r, s_.callerOf(r) == "ui")) return false;
  writeError(w, 403, "chỉ giao diện JUV (Origin cùng nguồn) mới gọi được");
  return true;
}

void Safemode::handleSafemodTatTam(httpd::ResponseWriter& w, httpd::Request&) {
  writeError(w, 403, "tắt chế độ an toàn cần mật khẩu safemod-otp (không có cách tắt khác qua API)");
}

std::optional<Safemode::ConvCuaToi> Safemode::safeConvCuaToi(httpd::ResponseWriter& w, const std::string& conv) {
  const int64_t id = soCua(conv);
  if (!safegate::ConvHopLe(conv) || id <= 0) {
    writeError(w, 400, kErrConv);
    return std::nullopt;
  }
  std::string cwd = hooks_.convCwd(id);
  if (cwd.empty() || cwd[0] != '/') {
    writeError(w, 404, "không thấy cuộc chat này trong tài khoản của bạn");
    return std::nullopt;
  }
  return ConvCuaToi{id, cwd};
}

bool Safemode::safeChoXoaCo(httpd::ResponseWriter& w, const std::string& conv, const std::string& otp) {
  auto daDat = hooks_.otpDaDat();
  if (daDat.ok() && !*daDat) {
    auto cfg = hooks_.configDir();
    auto [dirty, sua] = safeDuongCo(cfg.ok() ? *cfg : "", conv);
    writeJSON(w, 409,
              ojson{{"ok", false},
                    {"ma", "tang_a"},
                    {"error",
                     "Tài khoản chưa đặt mật khẩu safemod-otp nên KHÔNG có nút xoá cờ (script cùng máy sẽ tự "
                     "bấm được). Hãy tự xoá tệp cờ trong terminal sau khi đã xem lại tài liệu: rm '" +
                         quoteSh(dirty) + "' (liên kết lạ) và/hoặc rm '" + quoteSh(sua) +
                         "' (script đã sửa tài liệu). JUV sẽ quét lại tài liệu ở lần đọc kế tiếp và đặt lại "
                         "cờ nếu còn vi phạm."}});
    return false;
  }
  if (otp.empty()) {
    writeJSON(w, 403,
              ojson{{"ok", false}, {"ma", "can_otp"}, {"error", "xoá cờ khoá tài liệu cần mật khẩu safemod-otp"}});
    return false;
  }
  // The password goes to the cloud only; it is never logged here.
  auto a = hooks_.appAPI("POST", "/api/app/safemod/verify", nlohmann::json{{"otp", otp}}.dump());
  if (a.status == 200) return true;
  if (a.status == 0) {
    writeError(w, 502, "không nối được máy chủ để kiểm mật khẩu: " + a.err.value_or(""));
    return false;
  }
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.status < 400 ? 403 : a.status);
  w.Write(a.body);
  return false;
}

void Safemode::handleSafeChats(httpd::ResponseWriter& w, httpd::Request&) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return writeError(w, 500, kErrKhongCfg);
  std::vector<std::pair<std::string, bool>> ung;
  std::set<std::string> thay;
  for (const auto& k : SafeDangChay()) {
    if (safegate::ConvHopLe(k) && thay.insert(k).second) ung.emplace_back(k, true);
  }
  const std::string safeDir = *cfg + "/safe";
  if (DIR* d = ::opendir(safeDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!safegate::ConvHopLe(n) || thay.count(n) || !laThuMuc(safeDir + "/" + n)) continue;
      auto in = safegate::DocIntent(*cfg, n);
      if (!(in.ok() && *in) && !safegate::EverCo(*cfg, n)) continue;
      thay.insert(n);
      ung.emplace_back(n, false);
    }
    ::closedir(d);
  }
  std::vector<std::pair<int64_t, ojson>> rows;
  for (const auto& [k, running] : ung) {
    const int64_t id = soCua(k);
    if (hooks_.convCwd(id).empty()) continue;
    ojson row{{"conv", k}, {"title", hooks_.tieuDeChat(id)}};
    if (std::string a = hooks_.agentChat(id); !a.empty()) row["agent"] = a;
    row["running"] = running;
    row["docs_dirty"] = safegate::DocsDirtyInfo(*cfg, k).second;
    row["docs_sua_boi_script"] = safegate::CoDocsSuaBoiScript(*cfg, k);
    rows.emplace_back(id, std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ojson chats = ojson::array();
  for (auto& [id, row] : rows) chats.push_back(std::move(row));
  writeJSON(w, 200, ojson{{"ok", true}, {"chats", std::move(chats)}});
}

void Safemode::handleSafeDocs(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string conv = r.Query("conv");
  if (!safeConvCuaToi(w, conv)) return;
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return writeError(w, 500, kErrKhongCfg);
  auto [dirtyText, dirty] = safegate::DocsDirtyInfo(*cfg, conv);
  auto daDat = hooks_.otpDaDat();
  const bool sua = safegate::CoDocsSuaBoiScript(*cfg, conv);
  auto [pDirty, pSua] = safeDuongCo(*cfg, conv);
  writeJSON(w, 200,
            ojson{{"ok", true},
                  {"docs_dirty", dirty},
                  {"docs_dirty_path", dirtyText},
                  {"docs_sua_boi_script", sua},
                  {"docs_sua_canh_bao", sua ? safegate::DocsSuaCanhBao(*cfg, conv) : ""},
                  {"tang", daDat.ok() && !*daDat ? "A" : "B"},
                  {"duong_co_dirty", pDirty},
                  {"duong_co_sua", pSua}});
}

void Safemode::handleSafeGoLienKet(httpd::ResponseWriter& w, httpd::Request& r) {
  auto b = docConvOTP(r);
  if (!b) return writeError(w, 400, kErrConv);
  auto mine = safeConvCuaToi(w, b->conv);
  if (!mine || !safeChoXoaCo(w, b->conv, b->otp)) return;
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return writeError(w, 500, kErrKhongCfg);
  safegate::NapOpts o;
  o.ConfigDir = *cfg;
  o.AgentID = "keppox";
  o.ConvID = b->conv;
  o.UserID = hooks_.nguoiDung();
  o.Cwd = mine->cwd;
  o.JuvBin = "/x";
  o.Keys = hooks_.khoa();
  auto c = safegate::NapCtx(o);
  if (!c.ok()) return writeError(w, 500, c.error().msg);
  if (auto loi = safegate::GoCoDirty(*c)) return writeError(w, 409, "vẫn còn liên kết lạ: " + loi->msg);
  writeJSON(w, 200, ojson{{"ok", true}});
}

}  // namespace juv::server
