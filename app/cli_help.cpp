#include "app/cli_help.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli_client.h"
#include "internal/bodau/bodau.h"
#include "internal/bodau/utf8.h"

namespace juv::app {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kTranStudio = 67108864;  // a studio reply may carry a whole render report
constexpr std::chrono::seconds kHanCaiTool{2700};

const char* const kCodexNotifyPhu[] = {
    "Generate a concise, single-line task title",
    "Write a brief catch-up for a user returning to this task",
};

std::string helpTrimmed(std::string_view s) { return std::string(bodau::CatKhoangTrang(s)); }

void inRaHelp(std::FILE* f, std::string_view text) {
  std::string out(boXuongDongCuoi(text));
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), f);
}

BienPrompt bienJuvBin() { return {{"JUV_BIN", juvSelfPath()}}; }

std::string thuMucHienTaiHelp() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

ojson docJSON(std::string_view body) { return ojson::parse(body, nullptr, /*allow_exceptions=*/false); }

std::string chuoiHelp(const ojson& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool dungHelp(const ojson& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// %-Ns as the terminal counts it: by characters, not bytes.
std::string canhTrai(const std::string& s, size_t width) {
  size_t n = bodau::DemKyTu(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::chrono::seconds hanStudio(const std::string& action) {
  if (action == "chup" || action == "quay") return std::chrono::seconds(1800);
  if (action == "kiem") return std::chrono::seconds(2700);
  return std::chrono::seconds(600);
}

// Host-relative paths only: an install path from a reply never sends the
// command line to another address.
bool laDuongHost(const std::string& p) { return p.size() > 1 && p[0] == '/' && p[1] != '/'; }

}  // namespace

std::string agentPromptText(const std::string& name, const BienPrompt& vars) {
  std::string path = "/api/agent-prompt?name=" + queryEscape(name);
  for (const auto& [k, v] : vars) path += "&var=" + queryEscape(k + "=" + v);
  auto r = agentCLIDoMa("GET", path);
  // An error page is no prompt text.
  if (!r.ok() || r->status < 200 || r->status > 299) return "";
  std::string text = helpTrimmed(r->body);
  if (text.empty() || text[0] == '{') return "";
  return text;
}

std::function<std::string(const std::string&, const BienPrompt&)> helpPromptText = agentPromptText;

int inHelpServerTruoc(const std::string& key, std::string_view builtin) {
  std::string text = helpPromptText("juv_help_" + key, bienJuvBin());
  inRaHelp(stdout, text.empty() ? builtin : std::string_view(text));
  return 0;
}

int cmdGuide(const std::string& name) {
  std::string text = agentPromptText(name, bienJuvBin());
  if (text.empty()) {
    std::fputs("❌ chưa lấy được hướng dẫn từ máy chủ (mất mạng, hoặc máy chưa đăng nhập).\n", stderr);
    return 1;
  }
  inRaHelp(stdout, text);
  return 0;
}

int cmdStudio(const std::string& word, const std::vector<std::string>& rest) {
  std::string action = rest.empty() ? "help" : rest[0];
  ojson args = ojson::array();
  for (size_t i = 1; i < rest.size(); ++i) args.push_back(rest[i]);
  ojson body = {{"action", action}, {"params", {{"loai", word}, {"args", args}, {"cwd", thuMucHienTaiHelp()}}}};
  auto r = agentCLIDoHanMa("POST", "/api/plugins/juv-studio/invoke",
                           body.dump(-1, ' ', false, ojson::error_handler_t::replace), hanStudio(action), kTranStudio);
  if (!r.ok()) {
    std::fprintf(stderr, "❌ %s\n", r.error().msg.c_str());
    return 1;
  }
  ojson reply = docJSON(r->body);
  bool ok = dungHelp(reply, "ok");
  if (ok) {
    std::string text = reply.is_object() && reply.contains("result") ? chuoiHelp(reply["result"], "text") : "";
    if (!text.empty()) {
      inRaHelp(stdout, text);
      return 0;
    }
  }
  inRaHelp(stdout, r->body);
  // What blocks the studio add-on (not installed, switched off) is reported
  // by the add-on commands once they are part of this build.
  return ok ? 0 : 1;
}

void inToolCoBan() {
  auto r = agentCLIDo("GET", "/api/tools");
  if (!r.ok()) return;
  ojson reply = docJSON(*r);
  if (!dungHelp(reply, "ok") || !reply.contains("tools") || !reply["tools"].is_array() || reply["tools"].empty())
    return;
  std::string out = "══ ADDON TRÊN MÁY ══\n";
  for (const auto& t : reply["tools"]) {
    std::string state = dungHelp(t, "san_sang") ? "đã cài" : "chưa cài";
    if (dungHelp(t, "an")) state += " · ẩn khỏi giao diện";
    out += fmt::format("   [tool] {} {} {} · {}\n", canhTrai(lamSachChuHelp(chuoiHelp(t, "ma")), 13),
                       canhTrai(lamSachChuHelp(chuoiHelp(t, "ten")), 26), lamSachChuHelp(chuoiHelp(t, "quan")), state);
    std::string desc = helpTrimmed(lamSachChuHelp(chuoiHelp(t, "mo_ta")));
    if (!desc.empty()) out += std::string(17, ' ') + desc + "\n";
  }
  out += "   Cài một món còn thiếu: juv tools cai <mã>  (vd juv tools cai media — JUV tự tải ffmpeg)\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int cmdTools() {
  inToolCoBan();
  auto r = agentCLIDo("GET", "/api/plugins");
  if (!r.ok()) {
    std::fprintf(stderr, "❌ %s\n", r.error().msg.c_str());
    return 1;
  }
  std::fputs("\n── lệnh của addon ──\n", stdout);
  ojson reply = docJSON(*r);
  const ojson* rows = nullptr;
  if (reply.is_array())
    rows = &reply;
  else if (reply.is_object() && reply.contains("plugins") && reply["plugins"].is_array())
    rows = &reply["plugins"];
  if (rows == nullptr) {
    inRaHelp(stdout, *r);
    return 0;
  }
  std::string out;
  bool any = false;
  for (const auto& row : *rows) {
    if (!row.is_object() || !row.contains("tools") || !row["tools"].is_array() || row["tools"].empty()) continue;
    any = true;
    std::string id = lamSachChuHelp(chuoiHelp(row, "id"));
    std::string name = helpTrimmed(lamSachChuHelp(chuoiHelp(row, "name")));
    out += "── " + (name.empty() ? id : name) + " (" + id + ")\n";
    for (const auto& tool : row["tools"]) {
      out += "   " + lamSachChuHelp(chuoiHelp(tool, "label")) + "\n";
      std::string cmd = lamSachChuHelp(chuoiHelp(tool, "cmd"));
      if (!helpTrimmed(cmd).empty()) out += "     " + cmd + "\n";
    }
  }
  if (!any) out = "(chưa addon nào khai tool trên máy này)\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int cmdToolsCai(const std::string& code) {
  auto r = agentCLIPostJSON("/api/tools/install", ojson{{"ma", code}});
  if (!r.ok()) {
    std::fprintf(stderr, "❌ %s\n", r.error().msg.c_str());
    return 1;
  }
  ojson reply = docJSON(*r);
  if (!reply.is_object() || !dungHelp(reply, "ok")) {
    std::fprintf(stderr, "❌ %s\n", helpTrimmed(chuoiHelp(reply, "error") + " " + *r).c_str());
    return 1;
  }
  if (dungHelp(reply, "san_sang")) {
    std::printf("✓ %s đã sẵn sàng\n", code.c_str());
    return 0;
  }
  std::string steps = chuoiHelp(reply, "loi_cai");
  std::string duong = chuoiHelp(reply, "duong");
  if (chuoiHelp(reply, "cai_bang") == "cua" && laDuongHost(duong)) {
    std::printf("⏳ JUV đang cài %s (tải bản dựng sẵn, có kiểm dấu — có thể mất vài phút)…\n", code.c_str());
    std::fflush(stdout);
    auto done = agentCLIDoHanMa("POST", duong, std::nullopt, kHanCaiTool, kTranDoc);
    ojson result = done.ok() ? docJSON(done->body) : ojson();
    if (done.ok() && dungHelp(result, "ok")) {
      std::printf("✓ đã cài %s: %s\n", code.c_str(), std::string(boXuongDongCuoi(done->body)).c_str());
      return 0;
    }
    std::string why = !done.ok() ? done.error().msg
                                 : (!chuoiHelp(result, "error").empty() ? chuoiHelp(result, "error")
                                                                        : std::string(boXuongDongCuoi(done->body)));
    std::fprintf(stderr, "❌ JUV cài %s không xong: %s\n", code.c_str(), why.c_str());
    if (!steps.empty())
      std::fprintf(stderr, "Cài tay theo các bước sau:\n%s\n", std::string(boXuongDongCuoi(steps)).c_str());
    return 1;
  }
  if (!steps.empty()) {
    std::printf("Món %s chưa tự cài được — agent cài theo các bước sau:\n%s\n", code.c_str(),
                std::string(boXuongDongCuoi(steps)).c_str());
  } else {
    std::printf("Món %s không có cách cài tự động.\n", code.c_str());
  }
  return 2;
}

bool codexNotifyLaPhu(const std::string& arg) {
  std::string t = helpTrimmed(arg);
  if (t.empty() || t[0] != '{') return false;
  ojson j = docJSON(t);
  if (chuoiHelp(j, "type") != "agent-turn-complete") return false;
  auto it = j.find("input-messages");
  if (it == j.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return false;
  std::string first = bodau::ChuThuong(helpTrimmed((*it)[0].get<std::string>()));
  for (const char* opening : kCodexNotifyPhu) {
    std::string o = bodau::ChuThuong(opening);
    if (first.compare(0, o.size(), o) == 0) return true;
  }
  return false;
}

}  // namespace juv::app
