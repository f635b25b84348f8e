#include "cloud/safemod.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cloud/crypto.h"
#include "cloud/service.h"

namespace juv::cloud {

namespace {

using json = nlohmann::ordered_json;

Answer jsonA(int status, const json& j) { return {status, j.dump(-1, ' ', false, json::error_handler_t::replace)}; }
Answer errA(int status, const std::string& msg) { return jsonA(status, json{{"error", msg}}); }

// A chat id as the safe gate takes it.
bool convHopLe(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string b64(std::string_view bytes) {
  static constexpr char kB[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kB[(n >> 18) & 63];
    out += kB[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kB[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kB[n & 63] : '=';
  }
  return out;
}

}  // namespace

struct Safemod::Key {
  EVP_PKEY* pk = nullptr;
  ~Key() { EVP_PKEY_free(pk); }
};

Safemod::Safemod(Db& db, std::function<int64_t()> now, const std::string& keyPath, std::string kid)
    : db_(db), now_(std::move(now)), kid_(std::move(kid)), key_(std::make_unique<Key>()) {
  if (keyPath.empty()) return;
  if (FILE* f = std::fopen(keyPath.c_str(), "r")) {
    key_->pk = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (!key_->pk) std::fprintf(stderr, "juv-cloud: không đọc được khoá ký safemod %s\n", keyPath.c_str());
}

Safemod::~Safemod() = default;

const char* Safemod::schema() {
  return R"sql(
CREATE TABLE IF NOT EXISTS safemod_convs (
  conv TEXT PRIMARY KEY, safe INTEGER NOT NULL, ever_safe INTEGER NOT NULL,
  config_version INTEGER NOT NULL, approvals_epoch INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS safemod_otp (id INTEGER PRIMARY KEY CHECK (id = 1), salt TEXT NOT NULL, hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS safemod_config (id INTEGER PRIMARY KEY CHECK (id = 1), pattern TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS safemod_approvals (
  id INTEGER PRIMARY KEY AUTOINCREMENT, conv TEXT NOT NULL, rel TEXT NOT NULL, sha256 TEXT NOT NULL,
  UNIQUE (conv, rel));
CREATE TABLE IF NOT EXISTS safemod_hashes (conv TEXT NOT NULL, rel TEXT NOT NULL, sha256 TEXT NOT NULL,
  PRIMARY KEY (conv, rel, sha256));
)sql";
}

std::optional<std::string> Safemod::envelope(std::string_view line, const std::string& payload) const {
  if (!key_->pk) return std::nullopt;
  std::string msg(line);
  msg += payload;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 64;
  unsigned char sig[64];
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->pk) != 1 ||
      EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    return std::nullopt;
  return json{{"payload", b64(payload)}, {"sig", b64(std::string_view(reinterpret_cast<char*>(sig), n))}}.dump();
}

bool Safemod::otpDung(const std::string& otp) {
  auto rows = db_.Query("SELECT salt, hash FROM safemod_otp WHERE id = 1", {});
  if (!rows.ok() || rows->empty() || otp.empty()) return false;
  return sameSecret(sha256Hex(asText((*rows)[0][0]) + otp), asText((*rows)[0][1]));
}

Answer Safemod::getState(httpd::Request& r) {
  const std::string conv = r.Query("conv");
  if (!convHopLe(conv)) return errA(400, "conv không hợp lệ");
  auto rows =
      db_.Query("SELECT safe, ever_safe, config_version, approvals_epoch FROM safemod_convs WHERE conv = ?", {conv});
  if (!rows.ok()) return errA(500, rows.error().msg);
  if (rows->empty()) return errA(404, "không có");
  const Row& row = rows->front();
  json payload{{"typ", "state"},
               {"kid", kid_},
               {"user_id", "owner"},
               {"conv_id", conv},
               {"safe", asInt(row[0]) != 0},
               {"config_version", asInt(row[2])},
               {"approvals_epoch", asInt(row[3])},
               {"issued_at", now_()},
               {"max_age", kSafemodMaxAge}};
  auto env = envelope("juvsafemod/state/v1\n", payload.dump());
  if (!env) return errA(500, "cloud chưa có khoá ký safemod");
  return jsonA(
      200,
      json{
          {"ok", true}, {"safe", asInt(row[0]) != 0}, {"ever_safe", asInt(row[1]) != 0}, {"state", json::parse(*env)}});
}

Answer Safemod::postState(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("conv") || !j["conv"].is_string() || !j.contains("safe") || !j["safe"].is_boolean())
    return errA(400, "cần {conv, safe}");
  const std::string conv = j["conv"].get<std::string>();
  if (!convHopLe(conv)) return errA(400, "conv không hợp lệ");
  const bool safe = j["safe"].get<bool>();
  // Turning a chat off takes the owner's safe-mode password.
  if (!safe && !otpDung(j.value("otp", ""))) return errA(403, "cần mật khẩu safemod-otp đúng để tắt chế độ an toàn");
  auto l = db_.Lock();
  Status st = safe ? db_.Run(
                         "INSERT INTO safemod_convs (conv, safe, ever_safe, config_version, approvals_epoch) "
                         "VALUES (?, 1, 1, 1, 0) ON CONFLICT(conv) DO UPDATE SET safe = 1, ever_safe = 1, "
                         "config_version = config_version + 1",
                         {conv})
                   : db_.Run(
                         "INSERT INTO safemod_convs (conv, safe, ever_safe, config_version, approvals_epoch) "
                         "VALUES (?, 0, 0, 1, 1) ON CONFLICT(conv) DO UPDATE SET safe = 0, "
                         "config_version = config_version + 1, approvals_epoch = approvals_epoch + 1",
                         {conv});
  if (!st.ok()) return errA(500, st.error().msg);
  return jsonA(200, json{{"ok", true}, {"conv", conv}, {"safe", safe}});
}

Answer Safemod::otpStatus() {
  auto rows = db_.Query("SELECT 1 FROM safemod_otp WHERE id = 1", {});
  if (!rows.ok()) return errA(500, rows.error().msg);
  return jsonA(200, json{{"ok", true}, {"da_dat", !rows->empty()}});
}

Status Safemod::datOTP(const std::string& otp) {
  auto salt = randomSecret(16);
  if (!salt) return Err("không có nguồn ngẫu nhiên");
  return db_.Run(
      "INSERT INTO safemod_otp (id, salt, hash) VALUES (1, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "salt = excluded.salt, hash = excluded.hash",
      {*salt, sha256Hex(*salt + otp)});
}

namespace {
std::string truongChuoi(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
constexpr size_t kOTPToiThieu = 6;
}  // namespace

// A new password turns every earlier approval invalid: their epoch moves on.
Answer Safemod::otpSet(const std::string& body, bool reset) {
  auto j = json::parse(body, nullptr, false);
  const std::string otp = j.is_object() ? truongChuoi(j, "otp") : "";
  if (otp.size() < kOTPToiThieu) return errA(400, "mật khẩu safemod-otp cần ít nhất 6 ký tự");
  auto l = db_.Lock();
  auto rows = db_.Query("SELECT 1 FROM safemod_otp WHERE id = 1", {});
  if (!rows.ok()) return errA(500, rows.error().msg);
  if (!reset && !rows->empty()) return errA(409, "đã đặt mật khẩu safemod-otp — dùng đổi mật khẩu");
  if (Status st = datOTP(otp); !st.ok()) return errA(500, st.error().msg);
  (void)db_.Run("DELETE FROM safemod_approvals", {});
  (void)db_.Run("UPDATE safemod_convs SET approvals_epoch = approvals_epoch + 1", {});
  return jsonA(200, json{{"ok", true}});
}

Answer Safemod::otpChange(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return errA(400, "JSON không hợp lệ");
  const std::string moi = truongChuoi(j, "new_otp");
  if (!otpDung(truongChuoi(j, "otp"))) return errA(403, "mật khẩu safemod-otp sai");
  if (moi.size() < kOTPToiThieu) return errA(400, "mật khẩu safemod-otp cần ít nhất 6 ký tự");
  if (Status st = datOTP(moi); !st.ok()) return errA(500, st.error().msg);
  return jsonA(200, json{{"ok", true}});
}

Answer Safemod::verify(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !otpDung(truongChuoi(j, "otp")))
    return jsonA(403, json{{"ok", false}, {"error", "mật khẩu safemod-otp sai"}});
  return jsonA(200, json{{"ok", true}});
}

std::string Safemod::pattern() {
  auto rows = db_.Query("SELECT pattern FROM safemod_config WHERE id = 1", {});
  if (rows.ok() && !rows->empty()) return asText((*rows)[0][0]);
  return "^juv_safe/tools/[^/]+\\.py$";
}

Answer Safemod::config(const std::string& method, const std::string& body) {
  if (method == "PUT") {
    auto j = json::parse(body, nullptr, false);
    const std::string p = j.is_object() ? truongChuoi(j, "pattern") : "";
    // The host checks the pattern fully; here only its anchors.
    if (p.size() < 12 || p.size() > 200 || p.rfind("^juv_safe/", 0) != 0 || p.back() != '$')
      return errA(400, "pattern phải neo ^juv_safe/…$");
    auto st = db_.Run(
        "INSERT INTO safemod_config (id, pattern) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET "
        "pattern = excluded.pattern",
        {p});
    if (!st.ok()) return errA(500, st.error().msg);
  }
  return jsonA(200, json{{"ok", true}, {"pattern", pattern()}});
}

Answer Safemod::approve(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return errA(400, "JSON không hợp lệ");
  const std::string conv = truongChuoi(j, "conv"), rel = truongChuoi(j, "rel"), sha = truongChuoi(j, "sha256");
  if (!convHopLe(conv) || rel.rfind("juv_safe/", 0) != 0 || sha.size() != 64)
    return errA(400, "cần {conv, rel, sha256}");
  // Approving takes the owner's safe-mode password, checked here.
  if (!otpDung(truongChuoi(j, "otp"))) return errA(403, "duyệt script cần mật khẩu safemod-otp đúng");
  auto st = db_.Run(
      "INSERT INTO safemod_approvals (conv, rel, sha256) VALUES (?, ?, ?) ON CONFLICT(conv, rel) DO "
      "UPDATE SET sha256 = excluded.sha256",
      {conv, rel, sha});
  if (!st.ok()) return errA(500, st.error().msg);
  return jsonA(200, json{{"ok", true}});
}

Answer Safemod::approvals(httpd::Request& r) {
  const std::string conv = r.Query("conv");
  if (!convHopLe(conv)) return errA(400, "conv không hợp lệ");
  auto c = db_.Query("SELECT config_version, approvals_epoch FROM safemod_convs WHERE conv = ?", {conv});
  auto rows = db_.Query("SELECT id, rel, sha256 FROM safemod_approvals WHERE conv = ? ORDER BY rel", {conv});
  if (!c.ok() || !rows.ok()) return errA(500, "lỗi cơ sở dữ liệu");
  json items = json::array(), list = json::array();
  for (const auto& row : *rows) {
    items.push_back(json{{"rel", asText(row[1])}, {"sha256", asText(row[2])}});
    list.push_back(json{{"id", asInt(row[0])}, {"rel", asText(row[1])}, {"sha256", asText(row[2])}});
  }
  json payload{{"typ", "approved"},
               {"kid", kid_},
               {"user_id", "owner"},
               {"conv_id", conv},
               {"pattern", pattern()},
               {"config_version", c->empty() ? 0 : asInt((*c)[0][0])},
               {"approvals_epoch", c->empty() ? 0 : asInt((*c)[0][1])},
               {"items", items},
               {"issued_at", now_()},
               {"max_age", kSafemodApprovedMaxAge}};
  auto env = envelope("juvsafemod/approved/v1\n", payload.dump());
  if (!env) return errA(500, "cloud chưa có khoá ký safemod");
  return jsonA(200, json{{"ok", true}, {"approved", json::parse(*env)}, {"items", list}});
}

Answer Safemod::deleteApproval(httpd::Request& r) {
  const std::string conv = r.Query("conv");
  char* end = nullptr;
  const std::string id = r.PathValue("id");
  long long v = std::strtoll(id.c_str(), &end, 10);
  if (id.empty() || *end || !convHopLe(conv)) return errA(400, "id không hợp lệ");
  auto st = db_.Run("DELETE FROM safemod_approvals WHERE id = ? AND conv = ?", {int64_t(v), conv});
  if (!st.ok()) return errA(500, st.error().msg);
  if (db_.Changes() == 0) return errA(404, "không có");
  return jsonA(200, json{{"ok", true}});
}

Answer Safemod::hashes(httpd::Request& r, const std::string& body) {
  if (r.method == "GET") {
    const std::string conv = r.Query("conv");
    if (!convHopLe(conv)) return errA(400, "conv không hợp lệ");
    auto rows = db_.Query("SELECT sha256, rel FROM safemod_hashes WHERE conv = ? ORDER BY rel", {conv});
    if (!rows.ok()) return errA(500, rows.error().msg);
    json out = json::array();
    for (const auto& row : *rows) out.push_back(asText(row[0]) + "\t" + asText(row[1]));
    return jsonA(200, json{{"ok", true}, {"hashes", out}});
  }
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return errA(400, "JSON không hợp lệ");
  const std::string conv = truongChuoi(j, "conv"), rel = truongChuoi(j, "rel"), sha = truongChuoi(j, "sha256");
  if (!convHopLe(conv) || rel.empty() || sha.size() != 64) return errA(400, "cần {conv, rel, sha256}");
  auto st = db_.Run("INSERT OR IGNORE INTO safemod_hashes (conv, rel, sha256) VALUES (?, ?, ?)", {conv, rel, sha});
  if (!st.ok()) return errA(500, st.error().msg);
  return jsonA(200, json{{"ok", true}});
}

void Safemod::Register(httpd::Mux& m, const Authed& authed) {
  using R = httpd::Request;
  m.Handle("GET /api/app/safemod/state", authed([this](R& r, const std::string&) { return getState(r); }));
  m.Handle("POST /api/app/safemod/state", authed([this](R&, const std::string& b) { return postState(b); }));
  m.Handle("GET /api/app/safemod/otp/status", authed([this](R&, const std::string&) { return otpStatus(); }));
  m.Handle("POST /api/app/safemod/otp/set", authed([this](R&, const std::string& b) { return otpSet(b, false); }));
  m.Handle("POST /api/app/safemod/otp/change", authed([this](R&, const std::string& b) { return otpChange(b); }));
  m.Handle("POST /api/app/safemod/otp/reset/finish",
           authed([this](R&, const std::string& b) { return otpSet(b, true); }));
  m.Handle("POST /api/app/safemod/verify", authed([this](R&, const std::string& b) { return verify(b); }));
  m.Handle("GET /api/app/safemod/config", authed([this](R&, const std::string& b) { return config("GET", b); }));
  m.Handle("PUT /api/app/safemod/config", authed([this](R&, const std::string& b) { return config("PUT", b); }));
  m.Handle("POST /api/app/safemod/approve", authed([this](R&, const std::string& b) { return approve(b); }));
  m.Handle("GET /api/app/safemod/approvals", authed([this](R& r, const std::string&) { return approvals(r); }));
  m.Handle("DELETE /api/app/safemod/approvals/{id}",
           authed([this](R& r, const std::string&) { return deleteApproval(r); }));
  m.Handle("GET /api/app/safemod/hashes", authed([this](R& r, const std::string& b) { return hashes(r, b); }));
  m.Handle("POST /api/app/safemod/hashes", authed([this](R& r, const std::string& b) { return hashes(r, b); }));
}

}  // namespace juv::cloud
