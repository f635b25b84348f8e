#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/tools/tools.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

namespace fs = std::filesystem;
constexpr size_t kThanCap = 16384;
std::mutex duongKhoa;  // one recording of tools-path.json at a time

std::string chuoi(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A row with the fields every row has; the rest keep their defaults.
ToolMon mon(const char* ma, const char* ten, const char* quan, const char* moTa, const char* cai, const char* duong,
            std::string loiCai, const char* goi, std::function<bool()> san) {
  ToolMon m;
  m.Ma = ma;
  m.Ten = ten;
  m.Quan = quan;
  m.MoTa = moTa;
  m.Cai = cai;
  m.Duong = duong;
  m.LoiCai = std::move(loiCai);
  m.Goi = goi;
  m.San = std::move(san);
  return m;
}

nlohmann::ordered_json monJSON(const ToolMon& m) {
  nlohmann::ordered_json j{{"ma", m.Ma}, {"ten", m.Ten}, {"quan", m.Quan}, {"mo_ta", m.MoTa}, {"cai_bang", m.Cai}};
  if (!m.Duong.empty()) j["duong"] = m.Duong;
  if (!m.LoiCai.empty()) j["loi_cai"] = m.LoiCai;
  if (!m.Goi.empty()) j["goi"] = m.Goi;
  if (m.HeThong) j["he_thong"] = true;
  if (!m.Anh.empty()) j["anh"] = m.Anh;
  if (m.An) j["an"] = true;
  return j;
}

std::string khongCoMon(const std::string& code) { return "không có món nào mã \"" + code + "\" — xem GET /api/tools"; }

}  // namespace

std::string loiCaiTool(const std::string& prog, const std::string& code, const std::string& hint) {
  return "BƯỚC 1 — QUÉT TÌM TRƯỚC, ĐỪNG CÀI VỘI: máy có thể đã có " + prog + " mà JUV không thấy vì nó nằm " +
         "ngoài đường dẫn của khung (nvm, pipx, brew, asdf, cargo…). Chạy `bash -lc 'command -v " + prog +
         "'` và soi thêm ~/.nvm/versions/node/*/bin, ~/.local/bin, /opt/homebrew/bin, /usr/local/bin.\n" +
         "BƯỚC 2 — TÌM THẤY thì ĐĂNG KÝ đường dẫn rồi DỪNG, KHÔNG cài thêm bản nào:\n" +
         "  juv api POST /api/tools/duong '{\"ma\":\"" + code + "\",\"duong\":\"<đường dẫn đầy đủ>\"}'\n" +
         "BƯỚC 3 — KHÔNG có thì mới cài: " + hint + ". Cài xong quay lại BƯỚC 2 đăng ký đường dẫn.";
}

std::string toolsDuongTep() {
  auto cfg = platform::UserConfigDir();
  if (!cfg.ok() || cfg->empty()) return "";
  return *cfg + "/juv/tools-path.json";
}

std::map<std::string, std::string> toolsDuongDangKy() {
  std::map<std::string, std::string> out;
  const std::string p = toolsDuongTep();
  if (p.empty()) return out;
  std::ifstream in(p, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [k, v] : j.items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

bool toolsDuongChay(const std::string& path) {
  if (TrimSpace(path).empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> timLenh(const std::string& code, const std::string& name) {
  if (!code.empty()) {
    auto reg = toolsDuongDangKy();
    if (auto it = reg.find(code); it != reg.end() && toolsDuongChay(it->second)) return it->second;
  }
  auto p = execx::TimLenh(name);
  if (p.ok() && !p->empty()) return *p;
  return std::nullopt;
}

Status toolsDuongGhi(const std::string& code, const std::string& path) {
  const std::string file = toolsDuongTep();
  if (file.empty()) return Err("open tools-path.json: no such file or directory");
  std::lock_guard<std::mutex> l(duongKhoa);
  auto reg = toolsDuongDangKy();
  reg[code] = path;
  std::error_code ec;
  fs::create_directories(fs::path(file).parent_path(), ec);
  if (ec) return Err(ec.message());
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : reg) j[k] = v;  // std::map: codes in ascending order
  return fsx::GhiJSONChac(file, j, 0600);
}

std::vector<std::string> toolsEnvMoDun(std::vector<std::string> env) {
  std::vector<std::string> front;
  auto them = [&front](const std::string& dir) {
    if (std::find(front.begin(), front.end(), dir) == front.end()) front.push_back(dir);
  };
  for (const auto& [code, path] : toolsDuongDangKy())
    if (toolsDuongChay(path)) them(fs::path(path).parent_path().string());
  if (auto ff = timLenh("media", "ffmpeg")) {
    env.push_back("JUV_FFMPEG=" + *ff);
    them(fs::path(*ff).parent_path().string());
    if (auto probe = ffprobeCanh(*ff)) env.push_back("JUV_FFPROBE=" + *probe);
  }
  if (front.empty()) return env;
  std::string joined;
  for (const auto& f : front) joined += (joined.empty() ? "" : ":") + f;
  for (auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || ToLower(e.substr(0, eq)) != "path") continue;
    e = e.substr(0, eq) + "=" + joined + ":" + e.substr(eq + 1);
    return env;
  }
  env.push_back("PATH=" + joined);
  return env;
}

Tools::Tools(Services& s, ToolsSeams seams) : s_(s), seams_(seams) {
  static const ToolEngines noEngines;
  if (!seams_.engines) seams_.engines = &noEngines;
  if (!seams_.proxy) seams_.proxy = &ModelProxy::none();
}

std::vector<ToolMon> Tools::toolsBang() const {
  const ToolEngines* e = seams_.engines;
  ModelProxy* proxy = seams_.proxy;
  auto lenh = [](const char* code, const char* prog) { return [=] { return timLenh(code, prog).has_value(); }; };
  auto luon = [] { return true; };
  std::vector<ToolMon> b;
  b.push_back(mon("tts", "Đọc chữ thành tiếng", "edge-tts", "Biến chữ thành file âm thanh", "cua", "/api/voice/prepare",
                  "", "/api/voice/synth", [e] { return e->voiceEdgeReady(); }));
  b.push_back(mon("audio_clone", "Nhân bản giọng", "VoreRedav", "Đọc bằng giọng đã nhân bản từ mẫu", "cua",
                  "/api/voice/prepare", "", "/api/voice/clone", [e] { return e->voiceEngineReady(); }));
  b.push_back(mon("fetchweb", "Bóc nội dung web", "trafilatura", "Lấy phần chữ chính của một trang, bỏ menu quảng cáo",
                  "cua", "/api/webfetch/install", "", "/api/webfetch/extract", [e] { return e->webfetchReady(); }));
  b.push_back(mon(
      "media", "Cắt ghép media", "ffmpeg", "Cắt, ghép, đổi định dạng âm thanh và video", "cua", "/api/tools/media/cai",
      loiCaiTool("ffmpeg", "media", "Linux: apt/dnf · macOS: brew install ffmpeg · Windows: winget install ffmpeg"), "",
      lenh("media", "ffmpeg")));
  b.push_back(mon("videodl", "Tải video", "yt-dlp", "Tải video từ đường dẫn về máy", "cua", "/api/tools/videodl/cai",
                  loiCaiTool("yt-dlp", "videodl", "pipx install yt-dlp hoặc pip install -U yt-dlp"), "",
                  lenh("videodl", "yt-dlp")));
  ToolMon llm = mon("llm", "LLM - Mô hình ngôn ngữ lớn", "CPA (gom nhiều tài khoản)",
                    "Hỏi mô hình và nhận chữ trả về, xoay vòng tài khoản sẵn có", "cua", "/api/llm/nao/cai", "",
                    "/api/llm/chat", [proxy] { return proxy->apiAlive(); });
  llm.HeThong = true;
  llm.Anh = "/img/tool-llm.png";
  b.push_back(llm);
  ToolMon chup =
      mon("chupman", "Chụp màn hình máy", "khung JUV", "Chụp cả màn hình hoặc một vùng, trả ra ảnh và đường dẫn tệp",
          "cua", "", "", "/api/chupman/chup", [e] { return e->coManHinh(); });
  chup.An = true;
  b.push_back(chup);
  b.push_back(mon("taixuong", "Tải tệp có kiểm dấu", "khung JUV",
                  "Tải tệp từ mạng về máy, so dấu sha256 hoặc chữ ký rồi mới nhận", "cua", "", "", "/api/taixuong",
                  luon));
  b.push_back(mon("codemap", "Bản đồ mã nguồn", "codegraph", "Tra hàm, quan hệ gọi, ảnh hưởng khi sửa", "agent", "",
                  loiCaiTool("codegraph", "codemap", "theo hướng dẫn của codegraph"), "",
                  lenh("codemap", "codegraph")));
  for (auto [ma, ten, mota, goi, quan] :
       {std::tuple{"qox-mem-ghi", "QOX ghi bài học domain", "Ghi bài học QOX theo tên miền (KindQOX)",
                   "/api/qox-mem/ghi", "zidori cloud"},
        std::tuple{"qox-mem-tim", "QOX tìm bài học domain", "Tìm bài học QOX trong nhánh domain", "/api/qox-mem/tim",
                   "zidori cloud"},
        std::tuple{"qox-mem-huong-dan", "QOX hướng dẫn đầu việc",
                   "Tra bài học QOX cho domain/mục đích rồi tóm tắt hướng dẫn (Zidori → OpenCode → tự tra)",
                   "/api/qox-mem/huong-dan", "zidori cloud + JUV LLM"}}) {
    ToolMon m = mon(ma, ten, quan, mota, "cua", "", "", goi, luon);
    m.HeThong = true;
    m.An = true;
    b.push_back(m);
  }
  return b;
}

std::optional<ToolMon> Tools::toolTheoMa(const std::string& code) const {
  const std::string c = TrimSpace(code);
  for (auto& m : toolsBang())
    if (m.Ma == c) return m;
  return std::nullopt;
}

Status Tools::ghiDuong(const std::string& code, const std::string& path) {
  Status st = toolsDuongGhi(code, path);
  // Plug-in programs started before now get the new environment next time.
  if (s_.mgr) s_.mgr->DoiEnv();
  return st;
}

bool Tools::choVao(ResponseWriter& w, Request& r) { return clientIsLoopback(r) || s_.requireAuth(w); }

void Tools::handleToolsList(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto m : toolsBang()) {
    if (m.Anh.empty()) m.Anh = "/img/tool-mac-dinh.png";
    auto j = monJSON(m);
    j["san_sang"] = m.San ? m.San() : false;
    list.push_back(std::move(j));
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"tools", std::move(list)}});
}

void Tools::handleToolsInstall(ResponseWriter& w, Request& r) {
  // Every POST of this host refuses a caller that cannot prove itself.
  if (!s_.nguoiGoiCoChungMinh(r)) return writeError(w, 403, "nguồn gọi không được phép");
  if (!s_.requireAuth(w)) return;
  auto raw = r.ReadAll(kThanCap);
  auto j = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!raw.ok() || j.is_discarded() || !j.is_object()) return writeError(w, 400, "thân yêu cầu không đọc được");
  const std::string code = chuoi(j, "ma");
  auto m = toolTheoMa(code);
  if (!m) return writeError(w, 400, khongCoMon(code));
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"ma", m->Ma},
                                   {"san_sang", m->San ? m->San() : false},
                                   {"cai_bang", m->Cai},
                                   {"duong", m->Duong},
                                   {"loi_cai", m->LoiCai},
                                   {"quan", m->Quan}});
}

void Tools::handleToolsDuong(ResponseWriter& w, Request& r) {
  // Recording a path decides what the host later runs: a caller must prove itself.
  if (!s_.nguoiGoiCoChungMinh(r)) return writeError(w, 403, "nguồn gọi không được phép");
  if (!choVao(w, r)) return;
  auto raw = r.ReadAll(kThanCap);
  auto j = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!raw.ok() || j.is_discarded() || !j.is_object()) return writeError(w, 400, "thân yêu cầu không đọc được");
  const std::string code = TrimSpace(chuoi(j, "ma")), path = TrimSpace(chuoi(j, "duong"));
  if (!toolTheoMa(code)) return writeError(w, 400, khongCoMon(code));
  // Only an absolute path to a regular file that may be executed.
  struct stat st {};
  if (!toolsDuongChay(path) || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    return writeError(w, 400, "đường dẫn không chạy được: " + path);
  if (auto rec = ghiDuong(code, path); !rec.ok()) return writeError(w, 500, rec.error().msg);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"ma", code}, {"duong", path}});
}

}  // namespace juv::server
