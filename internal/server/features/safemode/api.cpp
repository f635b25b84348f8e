// The relayed safe-mode routes (state, password, config, approvals) and the
// three local ones: the scripts waiting in a chat's folder, the approval of
// one by its hash, and the confirmation of documents a script changed.
#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/safegate/approvals.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/safeopen.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/safemode/safemode.h"

namespace juv::server {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxThanChuyenTiep = 65536;
constexpr int kMaxScriptCho = 200;
constexpr const char* kNhac =
    "Đừng duyệt code agent đưa nếu chưa đọc kỹ từng dòng. Quét tĩnh chỉ là GỢI Ý (không bắt được mã bị làm rối) — "
    "không thấy cảnh báo KHÔNG có nghĩa là script an toàn, bạn vẫn phải đọc từng dòng.";

// Reads at most n bytes; what lies beyond is not read.
Result<std::string> docThan(httpd::Request& r, size_t n) {
  std::string body;
  while (body.size() < n) {
    auto k = r.ReadBody(body, n - body.size());
    if (!k.ok()) return k.error();
    if (*k == 0) break;
  }
  return body;
}

int64_t soThapPhan(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string chuoiCua(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int64_t safeConvTuYeuCau(const httpd::Request& r, const std::string& body) {
  if (std::string q = r.Query("conv"); !q.empty()) return soThapPhan(q);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return 0;
  return soThapPhan(chuoiCua(j, "conv"));
}

void Safemode::safeChuyenTiep(httpd::ResponseWriter& w, httpd::Request& r, const std::string& method,
                              const std::string& sub, const SauDoi& sau, const std::optional<std::string>& daDoc) {
  std::optional<std::string> body;
  if (daDoc) {
    body = daDoc;
  } else if (method == "POST" || method == "PUT") {
    auto b = docThan(r, kMaxThanChuyenTiep);
    if (!b.ok()) return writeError(w, 400, "đọc thân yêu cầu lỗi");
    body = *b;
  }
  // Only the row's own sub-path; the query is passed on as it came.
  std::string path = "/api/app/safemod/" + sub;
  if (!r.rawQuery.empty()) path += "?" + r.rawQuery;
  auto a = hooks_.appAPI(method, path, body);
  if (a.err && a.status == 0) return writeError(w, 502, "không nối được máy chủ: " + *a.err);
  if (a.status == 200 && sau) sau(body.value_or(""), safeConvTuYeuCau(r, body.value_or("")));
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(a.status);
  if (!a.err) w.Write(a.body);
}

std::string Safemode::safeMauTaiKhoan() {
  auto a = hooks_.appAPI("GET", "/api/app/safemod/config", std::nullopt);
  if (!a.err && a.status == 200) {
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_object()) {
      std::string p = chuoiCua(j, "pattern");
      if (!p.empty() && safegate::KiemRegex(p).ok()) return p;
    }
  }
  return safegate::kMauMacDinh;
}

void Safemode::safeXoaMoiBanDuyetCu() {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return;
  const std::string dir = *cfg + "/safe";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    struct stat st;
    if (!safegate::ConvHopLe(n) || ::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    ::unlink((dir + "/" + n + "/approved.signed").c_str());
  }
  ::closedir(d);
}

// --- the relayed rows ---

Safemode::SauDoi Safemode::lamTuoiChat() {
  return [this](const std::string& b, int64_t conv) { safeSauThayDoi(b, conv); };
}
Safemode::SauDoi Safemode::lamTuoiTatCa(bool xoaDuyet) {
  return [this, xoaDuyet](const std::string&, int64_t) {
    if (xoaDuyet) safeXoaMoiBanDuyetCu();
    safeLamTuoiTatCaDangChay();
  };
}

void Safemode::handleSafeOtpStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "GET", "otp/status", nullptr);
}
void Safemode::handleSafeOtpSet(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "POST", "otp/set", lamTuoiTatCa(true));
}
void Safemode::handleSafeOtpChange(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "POST", "otp/change", lamTuoiTatCa(false));
}
void Safemode::handleSafeOtpResetFinish(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "POST", "otp/reset/finish", lamTuoiTatCa(true));
}
void Safemode::handleSafeVerify(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "POST", "verify", lamTuoiTatCa(false));
}
void Safemode::handleSafeConfigGet(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "GET", "config", nullptr);
}
void Safemode::handleSafeConfigPut(httpd::ResponseWriter& w, httpd::Request& r) {
  safeChuyenTiep(w, r, "PUT", "config", lamTuoiTatCa(false));
}
void Safemode::handleSafeApprovals(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!safeConvCuaToi(w, r.Query("conv"))) return;
  safeChuyenTiep(w, r, "GET", "approvals", lamTuoiChat());
}
void Safemode::handleSafeApprovalDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc() || p != id.data() + id.size()) return writeError(w, 400, "id không hợp lệ");
  if (!safeConvCuaToi(w, r.Query("conv"))) return;
  safeChuyenTiep(w, r, "DELETE", "approvals/" + std::to_string(v), lamTuoiChat());
}

void Safemode::handleSafeState(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.method == "GET") {
    if (!safeConvCuaToi(w, r.Query("conv"))) return;
    return safeChuyenTiep(w, r, "GET", "state", lamTuoiChat());
  }
  auto body = docThan(r, kMaxThanChuyenTiep);
  if (!body.ok()) return writeError(w, 400, "đọc thân yêu cầu lỗi");
  auto j = nlohmann::json::parse(*body, nullptr, false);
  const std::string conv = j.is_object() ? chuoiCua(j, "conv") : "";
  if (!j.is_object() || !safegate::ConvHopLe(conv) || !j.contains("safe") || !j["safe"].is_boolean())
    return writeError(w, 400, "cần {conv, safe}");
  if (!safeConvCuaToi(w, conv)) return;
  // Turning on is local at once, whatever the cloud answers.
  if (j["safe"].get<bool>()) {
    if (auto cfg = hooks_.configDir(); cfg.ok()) {
      (void)safegate::GhiIntent(*cfg, conv);
      (void)safegate::EverGhi(*cfg, conv);
    }
  }
  safeChuyenTiep(w, r, "POST", "state", lamTuoiChat(), *body);
}

// --- the local rows ---

std::map<std::string, std::string> Safemode::duyetCua(const std::string& conv, const std::string& cwd) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return {};
  safegate::NapOpts o;
  o.ConfigDir = *cfg;
  o.AgentID = "keppox";
  o.ConvID = conv;
  o.UserID = hooks_.nguoiDung();
  o.Cwd = cwd;
  o.JuvBin = "/x";
  o.Keys = hooks_.khoa();
  auto c = safegate::NapCtx(o);
  if (!c.ok()) return {};
  return c->Approved;
}

void Safemode::handleSafePending(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string conv = r.Query("conv");
  auto mine = safeConvCuaToi(w, conv);
  if (!mine) return;
  if (!hooks_.configDir().ok()) return writeError(w, 500, "không có thư mục cấu hình");
  const std::string mau = safeMauTaiKhoan();
  auto list = safegate::LietKeScriptUngVien(mine->cwd, mau, kMaxScriptCho);
  if (!list.ok()) return writeError(w, 500, list.error().msg);
  const auto duyet = duyetCua(conv, mine->cwd);
  ojson items = ojson::array();
  for (const auto& u : *list) {
    auto it = duyet.find(u.Rel);
    items.push_back(ojson{{"rel", u.Rel},
                          {"sha256", u.SHA256},
                          {"size", u.Data.size()},
                          {"content", u.Data},
                          {"approved", it != duyet.end() && it->second == u.SHA256},
                          {"canh_bao", safegate::QuetTinh(u.Data)}});
  }
  writeJSON(w, 200, ojson{{"ok", true}, {"items", std::move(items)}, {"pattern", mau}, {"nhac", kNhac}});
}

void Safemode::handleSafeApprove(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = docThan(r, kMaxThanChuyenTiep);
  if (!body.ok()) return writeError(w, 400, "đọc thân yêu cầu lỗi");
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return writeError(w, 400, "JSON không hợp lệ");
  const std::string conv = chuoiCua(j, "conv"), rel = chuoiCua(j, "rel"), sha = chuoiCua(j, "sha256");
  auto mine = safeConvCuaToi(w, conv);
  if (!mine) return;
  auto norm = safegate::ChuanHoaRel(rel, false);
  if (!norm.ok() || *norm != rel) return writeError(w, 400, "rel không hợp lệ");
  auto re = safegate::KiemRegex(safeMauTaiKhoan());
  if (!re.ok() || !safegate::khopMauRe(re->get(), rel)) return writeError(w, 400, "rel không khớp mẫu script");
  // The file is read again, confined to the chat's folder, before anything is sent.
  auto data = safegate::DocTepAnToan(mine->cwd, rel, safegate::kMaxScriptUngVien);
  if (!data.ok()) return writeError(w, 400, "không đọc được script: " + data.error().msg);
  if (sha.empty() || safegate::sha256Hex(*data) != sha)
    return writeError(w, 409, "script đã đổi giữa lúc xem và lúc bấm — tải lại danh sách rồi duyệt lại");
  safeChuyenTiep(w, r, "POST", "approve", lamTuoiChat(), *body);
}

void Safemode::handleSafeXacNhanDocs(httpd::ResponseWriter& w, httpd::Request& r) {
  auto b = docConvOTP(r);
  if (!b) return writeError(w, 400, "conv không hợp lệ");
  auto mine = safeConvCuaToi(w, b->conv);
  if (!mine || !safeChoXoaCo(w, b->conv, b->otp)) return;
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return writeError(w, 500, "không có thư mục cấu hình");
  if (Status st = safegate::XacNhanDocsSua(*cfg, b->conv); !st.ok()) return writeError(w, 500, st.error().msg);
  safegate::NapOpts o;
  o.ConfigDir = *cfg;
  o.AgentID = "keppox";
  o.ConvID = b->conv;
  o.UserID = hooks_.nguoiDung();
  o.Cwd = mine->cwd;
  o.JuvBin = "/x";
  o.Keys = hooks_.khoa();
  if (auto c = safegate::NapCtx(o); c.ok()) (void)safegate::QuetDocs(&*c);
  writeJSON(w, 200, ojson{{"ok", true}});
}

}  // namespace juv::server
