// Tool keys: the check of X-Juv-Tool-Key shared by the tool and LLM gateways,
// and the owner's routes that list, issue, switch, delete and bind app keys.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cctype>
#include <locale>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/agentstore/store.h"
#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/agents/agents.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

constexpr size_t kBodyLimit = 16384;
// How long the key-use writer gathers uses before it writes them.
constexpr auto kGomDung = std::chrono::milliseconds(500);

bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Decodes UTF-8 and lower-cases each character (simple case folding).
std::u32string folded(const std::string& s) {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  const auto& ct = std::use_facet<std::ctype<wchar_t>>(loc);
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      n = 2;
    }
    out += static_cast<char32_t>(ct.tolower(static_cast<wchar_t>(cp)));
    i += n;
  }
  return out;
}

bool equalFold(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

// The body as one JSON value; nullopt when it cannot be read or decoded.
std::optional<nlohmann::json> readBody(Request& r) {
  auto body = r.ReadAll(kBodyLimit);
  if (!body.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A member that must be a text when present.
bool textOf(const nlohmann::json& j, const char* key, std::string& out) {
  if (!j.contains(key) || j[key].is_null()) return true;
  if (!j[key].is_string()) return false;
  out = j[key].get<std::string>();
  return true;
}

Result<std::unique_ptr<agentstore::Store>> openStore() { return agentstore::Store::Open(); }

}  // namespace

std::string toolKhoaNoiBo() {
  static const std::string key = [] {
    unsigned char b[24];
    if (!platform::RandomBytes(b, sizeof b)) return std::string();
    std::string k = "juvnoibo_";
    for (unsigned char c : b) k += fmt::format("{:02x}", c);
    return k;
  }();
  return key;
}

KiemKhoaKetQua Agents::kiemKhoaTool(const Request& r, const std::string& code, agentstore::ToolKey* khoa) {
  const std::string key = TrimSpace(r.header.Get("X-Juv-Tool-Key"));
  if (const std::string own = toolKhoaNoiBo(); !own.empty() && sameSecret(own, key)) {
    return {"chính JUV", false, true, ""};
  }
  if (!key.empty()) {
    if (auto id = addonKeys_.owner(key)) return {"addon " + *id, false, true, ""};
  }
  auto store = khoKhoa();
  if (!store.ok()) return {"", true, false, "không mở được kho khoá: " + store.error().msg};
  auto found = (*store)->ToolKeyTheoKhoa(key);
  if (!found.ok()) return {"", true, false, "khoá không đúng hoặc đã bị thu hồi"};
  const agentstore::ToolKey& k = *found;
  if (!k.Bat) return {"", true, false, "khoá của app \"" + k.Ten + "\" đang bị tắt"};
  if (!k.Tools.empty() && !k.ChoPhep(code)) {
    return {"", true, false, "app \"" + k.Ten + "\" không được cấp phép gọi tool \"" + code + "\""};
  }
  // Counted after the call; a lost count must not refuse it.
  ghiDung(k.ID);
  if (khoa) *khoa = k;
  return {"app " + k.Ten, true, true, ""};
}

bool Agents::laToolCoKhoa(const Request& r) {
  const std::string key = TrimSpace(r.header.Get("X-Juv-Tool-Key"));
  if (key.empty()) return false;
  if (const std::string own = toolKhoaNoiBo(); !own.empty() && sameSecret(own, key)) return true;
  if (addonKeys_.owner(key)) return true;
  auto store = khoKhoa();
  if (!store.ok()) return false;
  auto found = (*store)->ToolKeyTheoKhoa(key);
  return found.ok() && found->Bat;
}

Result<agentstore::Store*> Agents::khoKhoa() {
  std::lock_guard l(khoMu_);
  if (!kho_) {
    auto st = openStore();
    if (!st.ok()) return st.error();
    kho_ = std::move(*st);
  }
  return kho_.get();
}

void Agents::ghiDung(const std::string& id) {
  std::lock_guard l(dungMu_);
  ++dung_[id];
  if (dangGhi_) return;  // the running writer takes it on its next pass
  dangGhi_ = true;
  // Once the feature stops, the destructor writes what is left.
  if (!tasks_.Go("agents/ghi-dung-khoa", [this](std::stop_token st) { chayGhiDung(st); })) dangGhi_ = false;
}

void Agents::chayGhiDung(std::stop_token st) {
  // One writer gathers the uses of a busy stretch and writes them together
  // now and then: a steady stream of calls costs one store write (and its
  // flush to disk) per stretch, not a thread and a write per call.
  std::unique_lock l(dungMu_);
  dungCv_.wait_for(l, st, kGomDung, [this] { return voi_ > 0; });
  ghiHetDung(l);
  dangGhi_ = false;
  dungCv_.notify_all();
}

void Agents::ghiHetDung(std::unique_lock<std::mutex>& l) {
  while (!dung_.empty()) {
    std::map<std::string, int64_t> ghi;
    ghi.swap(dung_);
    l.unlock();
    // One writer at a time runs here (the task, or the destructor after it).
    if (!khoGhi_)
      if (auto st = openStore(); st.ok()) khoGhi_ = std::move(*st);
    if (khoGhi_)
      for (const auto& [id, n] : ghi) (void)khoGhi_->ToolKeyDungRoi(id, n);
    l.lock();
  }
}

void Agents::choGhiDung() {
  std::unique_lock l(dungMu_);
  ++voi_;
  dungCv_.notify_all();
  dungCv_.wait(l, [this] { return dung_.empty() && !dangGhi_; });
  --voi_;
}

Agents::~Agents() {
  tasks_.Stop();
  std::unique_lock l(dungMu_);
  ghiHetDung(l);
}

std::optional<agentstore::ToolKey> Agents::khoaAppNgoai(const Request& r) {
  const std::string key = TrimSpace(r.header.Get("X-Juv-Tool-Key"));
  if (key.empty()) return std::nullopt;
  if (const std::string own = toolKhoaNoiBo(); !own.empty() && sameSecret(own, key)) return std::nullopt;
  if (addonKeys_.owner(key)) return std::nullopt;
  auto store = khoKhoa();
  if (!store.ok()) return std::nullopt;
  auto k = (*store)->ToolKeyTheoKhoa(key);
  if (!k.ok()) return std::nullopt;
  return *k;
}

bool Agents::toolKhoaChiGiaoDien(ResponseWriter& w, Request& r) {
  if (!s_.requireAuth(w)) return false;
  if (s_.laChuMayGoi(r, nullptr)) return true;
  writeError(w, 403, "chỉ cấp/thu khoá được từ giao diện JUV");
  return false;
}

void Agents::handleToolKhoaList(ResponseWriter& w, Request& r) {
  if (!toolKhoaChiGiaoDien(w, r)) return;
  // The list counts every call answered before it.
  choGhiDung();
  auto store = openStore();
  if (!store.ok()) return writeError(w, 500, store.error().msg);
  auto keys = (*store)->ToolKeyDanhSach();
  if (!keys.ok()) return writeError(w, 500, keys.error().msg);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& k : *keys) list.push_back(k.ToJSON());
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"khoa", std::move(list)}});
}

void Agents::handleToolKhoaThem(ResponseWriter& w, Request& r) {
  if (!toolKhoaChiGiaoDien(w, r)) return;
  auto body = readBody(r);
  std::string ten;
  std::vector<std::string> tools;
  bool ok = body && textOf(*body, "ten", ten);
  if (ok && body->contains("tools") && !(*body)["tools"].is_null()) {
    const auto& t = (*body)["tools"];
    ok = t.is_array();
    for (size_t i = 0; ok && i < t.size(); ++i) {
      ok = t[i].is_string();
      if (ok) tools.push_back(t[i].get<std::string>());
    }
  }
  if (!ok) return writeError(w, 400, "thân yêu cầu không đọc được");
  for (const auto& t : tools) {
    std::string code = TrimSpace(t);
    if (code.empty()) continue;
    if (!tools_.has(code)) {
      return writeError(w, 400, "không có tool nào tên \"" + code + "\" — xem GET /api/tools");
    }
  }
  auto store = openStore();
  if (!store.ok()) return writeError(w, 500, store.error().msg);
  auto k = (*store)->ToolKeyThem(ten, tools);
  if (!k.ok()) return writeError(w, 400, k.error().msg);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"khoa", k->ToJSON()}});
}

void Agents::handleToolKhoaSua(ResponseWriter& w, Request& r) {
  if (!toolKhoaChiGiaoDien(w, r)) return;
  auto body = readBody(r);
  std::string id;
  bool on = true;
  bool ok = body && textOf(*body, "id", id);
  if (ok && body->contains("bat") && !(*body)["bat"].is_null()) {
    ok = (*body)["bat"].is_boolean();
    if (ok) on = (*body)["bat"].get<bool>();
  }
  if (!ok || TrimSpace(id).empty()) return writeError(w, 400, "thiếu mã khoá");
  auto store = openStore();
  if (!store.ok()) return writeError(w, 500, store.error().msg);
  const bool xoa = r.path.size() >= 4 && r.path.compare(r.path.size() - 4, 4, "/xoa") == 0;
  juv::Status st = xoa ? (*store)->ToolKeyXoa(id) : (*store)->ToolKeyBat(id, on);
  if (!st.ok()) return writeError(w, 500, st.error().msg);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"id", id}});
}

void Agents::handleToolKhoaPlaylist(ResponseWriter& w, Request& r) {
  if (!toolKhoaChiGiaoDien(w, r)) return;
  auto body = readBody(r);
  std::string ref, playlist;
  bool ok = body && textOf(*body, "id", ref) && textOf(*body, "playlist", playlist);
  if (!ok || TrimSpace(ref).empty()) return writeError(w, 400, "thiếu mã khoá");
  auto store = openStore();
  if (!store.ok()) return writeError(w, 500, store.error().msg);
  auto keys = (*store)->ToolKeyDanhSach();
  if (!keys.ok()) return writeError(w, 500, keys.error().msg);
  std::vector<const agentstore::ToolKey*> hits;
  for (const auto& k : *keys) {
    if (k.ID == ref || equalFold(k.Ten, ref)) hits.push_back(&k);
  }
  if (hits.size() > 1) return writeError(w, 400, "tên app trùng nhiều khoá — dùng mã khoá");
  if (hits.empty()) return writeError(w, 404, "không có khoá nào mã/tên \"" + ref + "\"");
  const std::string keyID = hits[0]->ID;

  std::string pl = TrimSpace(playlist);
  PlaylistCheck chosen;
  if (pl == "-") pl.clear();
  if (!pl.empty()) {
    chosen = playlists_.check(pl);
    if (!chosen.err.empty()) {
      std::string usable = playlists_.usable();
      return writeError(w, 400, chosen.err + ". Playlist dùng được: " + usable);
    }
  }
  if (auto st = (*store)->ToolKeyPlaylist(keyID, chosen.id); !st.ok()) {
    return writeError(w, 500, st.error().msg);
  }
  writeJSON(
      w, 200,
      nlohmann::ordered_json{{"ok", true}, {"id", keyID}, {"playlist", chosen.id}, {"ten_playlist", chosen.name}});
}

}  // namespace juv::server
