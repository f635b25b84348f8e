// Tool keys of outside apps. The table keeps a SHA-256 digest of each key
// and a masked prefix for display; the key itself is shown once, when made.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/agentstore/sql.h"
#include "internal/agentstore/store.h"
#include "internal/base/text.h"
#include "platform/platform.h"

namespace juv::agentstore {

namespace {

constexpr size_t kHexDigest = 2 * SHA256_DIGEST_LENGTH;
constexpr size_t kShownPrefix = 12;  // "juvtool_" and four hexadecimal digits

std::string hex(const unsigned char* b, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", b[i]);
  return out;
}

std::string sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // Fetched once: the one-shot SHA256() looks the algorithm up on every
  // call, and every app-key check hashes the key.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md || EVP_Digest(s.data(), s.size(), d, nullptr, md, nullptr) != 1)
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return hex(d, sizeof d);
}

// A stored column is "<64 hex digest>:<masked prefix>".
bool laDangBam(const std::string& col) { return col.size() > kHexDigest && col[kHexDigest] == ':'; }

std::vector<std::string> splitTools(const std::string& col) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = col.find(',', start);
    parts.push_back(col.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return locTen(parts);
}

std::string joinTools(const std::vector<std::string>& tools) {
  std::string out;
  for (size_t i = 0; i < tools.size(); ++i) out += (i ? "," : "") + tools[i];
  return out;
}

struct Row {
  ToolKey key;
  std::string stored;
};

Row readRow(sqlite3_stmt* s) {
  Row r;
  r.key.ID = sql::colText(s, 0);
  r.key.Ten = sql::colText(s, 1);
  r.stored = sql::colText(s, 2);
  r.key.Khoa = laDangBam(r.stored) ? r.stored.substr(kHexDigest + 1) : khoaChe(r.stored);
  r.key.Tools = splitTools(sql::colText(s, 3));
  r.key.Bat = sqlite3_column_int64(s, 4) == 1;
  r.key.Tao = sql::colText(s, 5);
  r.key.LanCuoi = sql::colText(s, 6);
  r.key.SoLan = sqlite3_column_int64(s, 7);
  r.key.Playlist = sql::colText(s, 8);
  return r;
}

Result<std::vector<Row>> listRows(sqlite3* db) {
  return sql::query<Row>(
      db, "SELECT id, ten, khoa, tools, bat, tao, lan_cuoi, so_lan, playlist FROM tool_keys ORDER BY tao DESC", {},
      readRow);
}

bool khop(const std::string& stored, const std::string& key) {
  if (!laDangBam(stored)) return stored == key;
  std::string want = sha256Hex(key);
  return CRYPTO_memcmp(stored.data(), want.data(), kHexDigest) == 0;
}

}  // namespace

std::vector<std::string> locTen(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = TrimSpace(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<std::string> chuoiNgauNhien(size_t n) {
  std::vector<unsigned char> b(n);
  if (!platform::RandomBytes(b.data(), n)) return Err("không đọc được nguồn ngẫu nhiên");
  return hex(b.data(), n);
}

std::string khoaChe(const std::string& key) { return key.substr(0, std::min(kShownPrefix, key.size())) + "\u2026"; }

std::string khoaLuu(const std::string& key) { return sha256Hex(key) + ":" + khoaChe(key); }

bool ToolKey::ChoPhep(const std::string& tool) const {
  if (!Bat) return false;
  if (Tools.empty()) return true;
  return std::find(Tools.begin(), Tools.end(), tool) != Tools.end();
}

nlohmann::ordered_json ToolKey::ToJSON() const {
  nlohmann::ordered_json j{{"id", ID},   {"ten", Ten}, {"khoa", Khoa},        {"tools", Tools},
                           {"bat", Bat}, {"tao", Tao}, {"lan_cuoi", LanCuoi}, {"so_lan", SoLan}};
  if (!Playlist.empty()) j["playlist"] = Playlist;
  return j;
}

Result<ToolKey> Store::ToolKeyThem(const std::string& ten, const std::vector<std::string>& tools) {
  ToolKey k;
  k.Ten = TrimSpace(ten);
  if (k.Ten.empty()) return Err("thiếu tên app");
  auto id = chuoiNgauNhien(8);
  if (!id.ok()) return id.error();
  auto part = chuoiNgauNhien(24);
  if (!part.ok()) return part.error();
  k.ID = *id;
  k.Khoa = std::string(kToolKeyPrefix) + *part;
  k.Tools = locTen(tools);
  k.Bat = true;
  k.Tao = nowText();
  std::lock_guard lock(mu_);
  auto st = sql::run(db_,
                     "INSERT INTO tool_keys (id, ten, khoa, tools, bat, tao, lan_cuoi, so_lan) "
                     "VALUES (?, ?, ?, ?, 1, ?, '', 0)",
                     {k.ID, k.Ten, khoaLuu(k.Khoa), joinTools(k.Tools), k.Tao});
  if (!st.ok()) return st.error();
  return k;
}

Result<std::vector<ToolKey>> Store::ToolKeyDanhSach() {
  std::lock_guard lock(mu_);
  auto rows = listRows(db_);
  if (!rows.ok()) return rows.error();
  std::vector<ToolKey> out;
  for (auto& r : *rows) out.push_back(std::move(r.key));
  return out;
}

Result<ToolKey> Store::ToolKeyTheoKhoa(const std::string& khoa) {
  std::string key = TrimSpace(khoa);
  if (key.empty()) return ErrNotFound();
  // Only the rows the key can match, through the column's unique index: its
  // digest followed by ":" (';' is the byte after ':'), or an older row that
  // holds the key itself.
  const std::string bam = sha256Hex(key);
  const std::string tu = bam + ":", den = bam + ";";
  std::lock_guard lock(mu_);
  if (!db_) return Err("kho agent đã đóng");
  if (!khoaTheoBam_ &&
      sqlite3_prepare_v3(db_,
                         "SELECT id, ten, khoa, tools, bat, tao, lan_cuoi, so_lan, playlist FROM tool_keys "
                         "WHERE (khoa >= ?1 AND khoa < ?2) OR khoa = ?3 ORDER BY tao DESC",
                         -1, SQLITE_PREPARE_PERSISTENT, &khoaTheoBam_, nullptr) != SQLITE_OK)
    return sql::lastError(db_);
  sqlite3_stmt* s = khoaTheoBam_;
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, tu.data(), static_cast<int>(tu.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, den.data(), static_cast<int>(den.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 3, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  Result<ToolKey> out = ErrNotFound();
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out = sql::lastError(db_);
      break;
    }
    Row r = readRow(s);
    if (khop(r.stored, key)) {
      out = std::move(r.key);
      break;
    }
  }
  // No bound text outlives this call.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return out;
}

juv::Status Store::ToolKeyPlaylist(const std::string& id, const std::string& playlist) {
  std::lock_guard lock(mu_);
  auto st = sql::run(db_, "UPDATE tool_keys SET playlist = ? WHERE id = ?", {TrimSpace(playlist), id});
  if (!st.ok()) return st;
  if (sqlite3_changes(db_) == 0) return ErrNotFound();
  return juv::Status::Ok();
}

juv::Status Store::ToolKeyBat(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "UPDATE tool_keys SET bat = ? WHERE id = ?", {int64_t{on ? 1 : 0}, id});
}

juv::Status Store::ToolKeyXoa(const std::string& id) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "DELETE FROM tool_keys WHERE id = ?", {id});
}

juv::Status Store::ToolKeyDungRoi(const std::string& id, int64_t lan) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "UPDATE tool_keys SET lan_cuoi = ?, so_lan = so_lan + ? WHERE id = ?", {nowText(), lan, id});
}

}  // namespace juv::agentstore
