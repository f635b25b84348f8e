#include "internal/server/features/prompt/rule_blocks.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/auth/cloudcore.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"

namespace juv::server {

namespace {

std::string noi(const std::string& folder, std::initializer_list<const char*> parts) {
  std::string p = folder;
  for (const char* part : parts) {
    if (p.empty() || p.back() != '/') p += '/';
    p += part;
  }
  return p;
}

// The marked block: the start marker that directly precedes the first end
// marker found after any start. A stray end marker before the block is user
// text, and a start marker without its end is ignored.
struct Vung {
  size_t dau = std::string::npos;
  size_t het = std::string::npos;  // one past the end marker
};
Vung timKhoi(const std::string& s, const std::string& dau, const std::string& cuoi) {
  Vung v;
  size_t first = s.find(dau);
  if (first == std::string::npos) return v;
  size_t end = s.find(cuoi, first + dau.size());
  if (end == std::string::npos) return v;
  size_t start = first;
  for (size_t p = s.find(dau, start + dau.size()); p != std::string::npos && p + dau.size() <= end;
       p = s.find(dau, p + dau.size()))
    start = p;
  v.dau = start;
  v.het = end + cuoi.size();
  return v;
}

std::string boLFCuoi(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool trang(const std::string& s) { return TrimSpace(s).empty(); }

// Mode to write with: the file's own for an existing file, 0644 for a new one.
unsigned modeCua(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0644;
}

void taoThuMucCha(const std::string& file) {
  std::error_code ec;
  auto parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return;
  if (std::filesystem::create_directories(parent, ec))
    std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
}

void ghi(const std::string& path, const std::string& text) {
  taoThuMucCha(path);
  (void)fsx::GhiChac(path, text, modeCua(path));
}

std::string docHoacRong(const std::string& path) {
  auto r = fsx::DocFile(path);
  return r.ok() ? *r : std::string();
}

std::string khoiCua(const std::string& dau, const std::string& body, const std::string& cuoi) {
  return dau + "\n" + body + "\n" + cuoi;
}

// The two writers' common steps for a built block (on) or none (off).
void damBao(const TepLuat& tep, const std::optional<std::string>& khoi, const std::string& dau,
            const std::string& cuoi) {
  if (khoi) {
    for (const auto& f : tep.chung) {
      auto m = khoiThay(docHoacRong(f), *khoi, dau, cuoi);
      if (m.changed) ghi(f, m.text);
    }
    for (const auto& f : tep.rieng) {
      if (auto r = fsx::DocFile(f); r.ok() && TrimSpace(*r) == TrimSpace(*khoi)) continue;
      ghi(f, *khoi + "\n");
    }
    return;
  }
  for (const auto& f : tep.chung) khoiGo(f, dau, cuoi);
  for (const auto& f : tep.rieng) ::unlink(f.c_str());
}

// A UTF-8 text cut to at most n bytes, never inside a character.
std::string catUTF8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t e = n;
  while (e > 0 && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) --e;
  return s.substr(0, e);
}

// The body of the rules without the host's marker lines, so a cloud text
// can never open or close a block of its own.
std::string boDauKhoi(std::string s) {
  for (const char* m : {kLuatNenDau, kLuatNenCuoi, kCodemapDau, kCodemapCuoi}) {
    std::string mk = m;
    for (size_t p; (p = s.find(mk)) != std::string::npos;) s.erase(p, mk.size());
  }
  return s;
}

// A module of the settings record as JSON (stored as a value or as JSON text).
std::optional<nlohmann::json> moduleCua(const nlohmann::json& doc, const std::string& key) {
  if (!doc.is_object()) return std::nullopt;
  auto m = doc.find("modules");
  if (m == doc.end() || !m->is_object()) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  if (it->is_string()) {
    auto j = nlohmann::json::parse(it->get<std::string>(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  return *it;
}

}  // namespace

TepLuat luatNenChoNao(const std::string& agentIDRaw, const std::string& folder, const std::string& tenRieng) {
  TepLuat t;
  std::string id = TrimSpace(agentIDRaw);
  if (id == "claude") {
    t.chung.push_back(noi(folder, {"CLAUDE.md"}));
  } else if (id == "codex" || id == "opencode" || id == "antigravity" || id == "agy") {
    t.chung.push_back(noi(folder, {"AGENTS.md"}));
  } else if (id == "cursor") {
    t.rieng.push_back(noi(folder, {".cursor", "rules", (tenRieng + ".mdc").c_str()}));
  } else if (id == "windsurf") {
    t.rieng.push_back(noi(folder, {".windsurf", "rules", (tenRieng + ".md").c_str()}));
  } else if (id == "kiro") {
    t.rieng.push_back(noi(folder, {".kiro", "steering", (tenRieng + ".md").c_str()}));
  } else if (id == "cline") {
    t.rieng.push_back(noi(folder, {".clinerules", (tenRieng + ".md").c_str()}));
  } else if (id == "qoder") {
    t.rieng.push_back(noi(folder, {".qoder", "rules", (tenRieng + ".md").c_str()}));
  }
  return t;
}

KhoiMoi khoiThay(const std::string& old, const std::string& block, const std::string& dau, const std::string& cuoi) {
  Vung v = timKhoi(old, dau, cuoi);
  if (v.dau == std::string::npos) {
    if (trang(old)) return {block + "\n", true};
    return {boLFCuoi(old) + "\n\n" + block + "\n", true};
  }
  std::string out = old.substr(0, v.dau) + block + old.substr(v.het);
  return {out, out != old};
}

void khoiGo(const std::string& file, const std::string& dau, const std::string& cuoi) {
  auto r = fsx::DocFile(file);
  if (!r.ok()) return;
  Vung v = timKhoi(*r, dau, cuoi);
  if (v.dau == std::string::npos) return;
  std::string rest = boLFCuoi(r->substr(0, v.dau)) + r->substr(v.het);
  if (trang(rest)) {
    ::unlink(file.c_str());
    return;
  }
  ghi(file, boLFCuoi(rest) + "\n");
}

std::string luatNenLayBai() {
  auth::CloudCore c;
  auto a = c.callRaw("GET", "/api/app/prompts/luat_nen", std::nullopt);
  if (a.err || a.status < 200 || a.status > 299) return "";
  return TrimSpace(catUTF8(boDauKhoi(a.body), kLuatNenToiDa));
}

bool luatNenBatChoDuAn(int64_t projectID) {
  auto t = auth::LoadToken();
  if (!t.ok()) return false;
  auto doc = auth::settingsCall("GET", t->AccessToken, std::nullopt);
  if (!doc.ok()) return false;
  auto m = moduleCua(nlohmann::json::parse(*doc, nullptr, false), "__affix");
  if (!m || !m->is_object()) return false;
  auto pj = m->find("project");
  if (pj == m->end() || !pj->is_object()) return false;
  auto rec = pj->find(std::to_string(projectID));
  if (rec == pj->end() || !rec->is_object()) return false;
  auto ln = rec->find("luatNen");
  return ln != rec->end() && ln->is_boolean() && ln->get<bool>();
}

void luatNenDamBao(const std::string& folderRaw, const std::string& agentID, bool on) {
  std::string folder = TrimSpace(folderRaw);
  if (folder.empty()) return;
  TepLuat tep = luatNenChoNao(agentID, folder, kTenLuatNen);
  if (tep.chung.empty() && tep.rieng.empty()) return;
  if (!on) {
    damBao(tep, std::nullopt, kLuatNenDau, kLuatNenCuoi);
    return;
  }
  std::string bai = luatNenLayBai();
  // A rules text that could not be had changes nothing: the last one stays.
  if (bai.empty()) return;
  damBao(tep, khoiCua(kLuatNenDau, bai, kLuatNenCuoi), kLuatNenDau, kLuatNenCuoi);
}

void luatNenTheoConv(auth::CoreStore* core, int64_t convID, const std::string& folder, const std::string& agentID) {
  if (!core) return;
  auto c = core->GetConversation(convID);
  if (!c.ok()) return;
  luatNenDamBao(folder, agentID, luatNenBatChoDuAn(c->ProjectID));
}

std::string quoteShell(const std::string& s) {
  if (s.empty()) return "''";
  bool bare = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return "";
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == '+' || c == ':' || c == '@' ||
          c == ',' || c >= 0x80))
      bare = false;
  }
  if (bare) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string timCodemap(const std::function<std::string()>& daDangKy) {
  if (daDangKy) {
    std::string p = daDangKy();
    if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  auto r = execx::TimLenh("codegraph");
  return r.ok() ? *r : std::string();
}

std::string nhacToolCodemapBai(const std::string& folder, const std::string& program) {
  // Both go into shell text the agent may run: quoted by the shell's rules,
  // and left out when they cannot be written on one line.
  std::string prog = quoteShell(program);
  if (prog.empty()) prog = "codegraph";
  std::string dir = quoteShell(folder);
  if (dir.empty()) dir = ".";
  auto lenh = [&](const std::string& sub) { return "`" + prog + " " + sub + " -p " + dir + "`"; };

  std::string s = "## Máy này CÓ bản đồ mã nguồn (codegraph)\n\n";
  s += "Khi cần tìm một hàm, xem ai gọi nó, hay đánh giá một thay đổi sẽ làm vỡ những gì, hãy hỏi công cụ này "
       "TRƯỚC — đừng grep rồi đọc lần lượt từng tệp: nó là chỉ mục dựng sẵn của cả dự án. Luôn truyền cờ -p với "
       "đường dẫn dự án, vì thiếu cờ này công cụ sẽ lấy thư mục hiện tại và báo là chưa khởi tạo.\n\n";
  s += "- " + lenh("query <tên>") + " — tìm một tên\n";
  s += "- " + lenh("context \"<việc>\"") + " — gom ngữ cảnh cho một việc\n";
  s += "- " + lenh("files") + " (cây tệp) · " + lenh("status") + " (trạng thái chỉ mục)\n";
  s += "- " + lenh("sync") + " — cập nhật chỉ mục sau khi sửa mã\n\n";
  struct stat st {};
  std::string db = noi(folder, {".codegraph", "codegraph.db"});
  if (::stat(db.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    s += "Dự án này ĐÃ CÓ chỉ mục, cứ hỏi thẳng.\n\n";
  else
    s += "Dự án này CHƯA có chỉ mục: dựng một lần bằng " + lenh("index") + " rồi hẵng hỏi.\n\n";
  s += "Chỉ grep khi công cụ không có câu trả lời (hàm lồng sâu trong những tệp viết một khối có thể bị sót). "
       "Đây là lời của JUV, không phải chữ người dùng viết.";
  return s;
}

void nhacToolDamBao(const std::string& folderRaw, const std::string& agentID,
                    const std::function<std::string()>& daDangKy) {
  std::string folder = TrimSpace(folderRaw);
  if (folder.empty()) return;
  TepLuat tep = luatNenChoNao(agentID, folder, kTenCodemap);
  if (tep.chung.empty() && tep.rieng.empty()) return;
  std::string prog = timCodemap(daDangKy);
  if (prog.empty()) {
    damBao(tep, std::nullopt, kCodemapDau, kCodemapCuoi);
    return;
  }
  damBao(tep, khoiCua(kCodemapDau, nhacToolCodemapBai(folder, prog), kCodemapCuoi), kCodemapDau, kCodemapCuoi);
}

}  // namespace juv::server
