// Session stores kept in SQLite databases: Cursor's blob store, OpenCode's
// part and message tables, Hermes' messages. Opened read-only, read whole.
#include <sqlite3.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/juvagent/sessions.h"
#include "internal/juvagent/transcript.h"

namespace juv::juvagent {

namespace {

// A locked store is waited for this long before a query gives up.
constexpr int kBusyMs = 2000;

// OpenCode's store is opened in place only: it is one database for every
// session, too large to copy on each read.
Result<KhoSQLite> moKhoTrucTiep(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqliteURIReadOnly(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Err(msg);
  }
  return KhoSQLite(db, "");
}

struct StmtDel {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDel>;

std::string colBytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  int n = sqlite3_column_bytes(s, i);
  if (!p || n <= 0) return "";
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// Runs q with one bound text and hands every row to onRow; the error the
// statement ended with, if any.
std::optional<Error> eachRow(sqlite3* db, const char* q, const std::string* arg,
                             const std::function<void(sqlite3_stmt*)>& onRow) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_busy_timeout(db, kBusyMs);
  if (sqlite3_prepare_v2(db, q, -1, &raw, nullptr) != SQLITE_OK) return Err(sqlite3_errmsg(db));
  Stmt st(raw);
  if (arg && sqlite3_bind_text(raw, 1, arg->data(), static_cast<int>(arg->size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return Err(sqlite3_errmsg(db));
  }
  while (true) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
      onRow(raw);
      continue;
    }
    if (rc == SQLITE_DONE) return std::nullopt;
    return Err(sqlite3_errmsg(db));
  }
}

// Field 1 (length-delimited) of a Protocol Buffers message, when it leads.
std::optional<std::string_view> truongMotCuaGoi(std::string_view b) {
  if (b.size() < 2 || static_cast<unsigned char>(b[0]) != 0x0A) return std::nullopt;
  uint64_t len = 0;
  size_t i = 1;
  for (int shift = 0; i < b.size() && shift < 35; shift += 7) {
    unsigned char c = static_cast<unsigned char>(b[i++]);
    len |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) break;
  }
  if (len == 0 || len > b.size() - i) return std::nullopt;
  return b.substr(i, static_cast<size_t>(len));
}

}  // namespace

bool laChuDocDuoc(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.size() < 8) return false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(t.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(t.size());
  size_t counted = 0, good = 0;
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
    if (cp == '\n' || cp == '\r' || cp == '\t') continue;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    ++counted;
    auto cat = utf8proc_category(cp);
    bool letter = cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
                  cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
    bool space = cp == ' ' || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    if (letter || space) ++good;
  }
  return good * 2 >= counted;
}

std::string bocGoiNhiPhan(std::string_view record) {
  auto outer = truongMotCuaGoi(record);
  if (!outer) return "";
  if (auto inner = truongMotCuaGoi(*outer); inner && laChuDocDuoc(*inner)) return TrimSpace(*inner);
  if (laChuDocDuoc(*outer)) return TrimSpace(*outer);
  return "";
}

void themLoiConThieu(std::vector<Luot>& luot, const std::vector<std::string>& tho) {
  for (const std::string& raw : tho) {
    bool present = false;
    for (const Luot& l : luot) {
      if (l.Noi.find(raw) != std::string::npos || raw.find(l.Noi) != std::string::npos) {
        present = true;
        break;
      }
    }
    if (present) continue;
    std::string t = TrimSpace(raw);
    luot.push_back({std::string(!t.empty() && t[0] == '#' ? kVaiNguoiDung : kVaiTroLy), raw});
  }
}

DocLuot docTranscriptSQLite(const std::string& path, int64_t fromByte) {
  DocLuot out;
  auto size = coKhoSQLite(path);
  if (!size.ok()) {
    out.loi = size.error();
    return out;
  }
  out.size = *size;
  if (fromByte > 0 && fromByte >= out.size) return out;
  auto kho = moKhoSQLite(path);
  if (!kho.ok()) {
    out.loi = kho.error();
    return out;
  }
  std::vector<std::string> tho;
  out.loi = eachRow(kho->db(), "SELECT data FROM blobs", nullptr, [&](sqlite3_stmt* s) {
    std::string data = colBytes(s, 0);
    if (data.empty()) return;
    if (data[0] == '{') {
      auto [vai, noi] = bocDongNhatKy(data);
      if (!noi.empty()) out.luot.push_back({std::move(vai), std::move(noi)});
      return;
    }
    if (std::string t = bocGoiNhiPhan(data); !t.empty()) tho.push_back(std::move(t));
  });
  themLoiConThieu(out.luot, tho);
  return out;
}

DocLuot docTranscriptOpencode(const std::string& path, const std::string& sid, int64_t fromByte) {
  DocLuot out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.loi = Err("stat " + path + ": " + std::strerror(errno));
    return out;
  }
  out.size = static_cast<int64_t>(st.st_size);
  if (TrimSpace(sid).empty() || (fromByte > 0 && fromByte >= out.size)) return out;
  auto kho = moKhoTrucTiep(path);
  if (!kho.ok()) {
    out.loi = kho.error();
    return out;
  }
  static const char* q =
      "SELECT p.data, m.data FROM part p\n\t\tJOIN message m ON p.message_id = m.id\n\t\t"
      "WHERE p.session_id = ? ORDER BY p.time_created";
  out.loi = eachRow(kho->db(), q, &sid, [&](sqlite3_stmt* s) {
    auto part = nlohmann::json::parse(colBytes(s, 0), nullptr, false);
    auto msg = nlohmann::json::parse(colBytes(s, 1), nullptr, false);
    if (!part.is_object() || !msg.is_object()) return;
    auto type = part.find("type");
    auto text = part.find("text");
    auto role = msg.find("role");
    if (type == part.end() || *type != "text" || text == part.end() || !text->is_string()) return;
    std::string t = TrimSpace(text->get_ref<const std::string&>());
    if (t.empty() || role == msg.end()) return;
    if (*role == "assistant") {
      out.luot.push_back({std::string(kVaiTroLy), std::move(t)});
    } else if (*role == "user") {
      out.luot.push_back({std::string(kVaiNguoiDung), std::move(t)});
    }
  });
  return out;
}

DocLuot docTranscriptHermes(const std::string& path, const std::string& sid, int64_t fromByte) {
  DocLuot out;
  auto size = coKhoSQLite(path);
  if (!size.ok()) {
    out.loi = size.error();
    return out;
  }
  out.size = *size;
  if (TrimSpace(sid).empty() || (fromByte > 0 && fromByte >= out.size)) return out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.loi = Err("stat " + path + ": " + std::strerror(errno));
    return out;
  }
  auto kho = moKhoSQLite(path);
  if (!kho.ok()) {
    out.loi = kho.error();
    return out;
  }
  static const char* q =
      "SELECT role, COALESCE(content,'') FROM messages\n\t\t"
      "WHERE session_id = ? AND active = 1 AND compacted = 0\n\t\tORDER BY id";
  out.loi = eachRow(kho->db(), q, &sid, [&](sqlite3_stmt* s) {
    std::string role = colBytes(s, 0);
    std::string content = TrimSpace(colBytes(s, 1));
    if (content.empty()) return;
    if (role == "user") {
      out.luot.push_back({std::string(kVaiNguoiDung), std::move(content)});
    } else if (role == "assistant") {
      out.luot.push_back({std::string(kVaiTroLy), std::move(content)});
    }
  });
  return out;
}

}  // namespace juv::juvagent
