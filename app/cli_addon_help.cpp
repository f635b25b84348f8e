// Help of add-ons, asked through the running host and printed so that no
// add-on text can steer the terminal.
#include <re2/re2.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli_client.h"
#include "app/cli_help.h"
#include "app/cli_names.h"
#include "internal/bodau/utf8.h"

namespace juv::app {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::chrono::seconds kHanHelp{120};  // an add-on may have to start first
constexpr size_t kTranHelp = 8388608;

std::string chuoi(const ojson& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool dung(const ojson& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

void inRa(std::FILE* f, std::string_view text) {
  std::string out(boXuongDongCuoi(text));
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), f);
}

bool dungDuoc(const ojson& row) {
  std::string st = chuoi(row, "trang_thai");
  return st == "da_cai" || st == "co_ban_moi";
}

// Among the rows of one id: a usable trial row, else the first usable row,
// else the first row.
const ojson* chonAddon(const ojson& rows, const std::string& id) {
  const ojson* first = nullptr;
  const ojson* usable = nullptr;
  for (const auto& row : rows) {
    if (chuoi(row, "id") != id) continue;
    if (dungDuoc(row) && dung(row, "thu")) return &row;
    if (!first) first = &row;
    if (!usable && dungDuoc(row)) usable = &row;
  }
  return usable ? usable : first;
}

}  // namespace

std::string lamSachChuHelp(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, reMaDieuKhien(), "");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = bodau::DocKyTu(s, i, &cp);
    if (len == 0) {
      ++i;
      continue;
    }
    bool keep = cp == '\n' || cp == '\t' || (cp >= 32 && cp != 127 && (cp < 128 || cp > 159));
    if (keep) out.append(s, i, len);
    i += len;
  }
  return out;
}

int cmdPluginHelp(const std::string& id, const std::vector<std::string>& more) {
  std::string params = "{}";
  if (!more.empty() && !bodau::CatKhoangTrang(more[0]).empty()) {
    // Bad parameters do not stop the call: the add-on gets "{}".
    if (auto p = cliJSONArg(more[0]); p.ok()) params = *p;
  }
  std::string body = R"({"action":"help","params":)" + params + "}";
  auto r = agentCLIDoHanMa("POST", "/api/plugins/" + pathEscape(id) + "/invoke", body, kHanHelp, kTranHelp);
  if (!r.ok()) {
    std::fprintf(stderr, "❌ %s\n", r.error().msg.c_str());
    return 1;
  }
  return inKetQuaHelp(id, r->body);
}

int inKetQuaHelp(const std::string& id, const std::string& body) {
  ojson reply = ojson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) {
    inRa(stdout, lamSachChuHelp(body));
    return 1;
  }
  if (std::string note = chuoi(reply, "note"); !note.empty()) {
    std::fprintf(stderr, "ℹ %s\n", lamSachChuHelp(note).c_str());
  }
  if (dung(reply, "ok")) {
    auto it = reply.find("result");
    if (it != reply.end() && it->is_object()) {
      if (std::string text = chuoi(*it, "text"); !text.empty()) {
        inRa(stdout, lamSachChuHelp(text));
        return 0;
      }
    }
    if (it == reply.end() || it->is_null()) {
      std::printf("(addon %s trả help rỗng)\n", id.c_str());
      return 0;
    }
    inRa(stdout, lamSachChuHelp(it->dump(2, ' ', false, ojson::error_handler_t::replace)));
    return 0;
  }
  std::string msg = lamSachChuHelp(chuoi(reply, "error"));
  if (msg.empty()) msg = lamSachChuHelp(bodau::CatKhoangTrang(body));
  std::fprintf(stderr,
               "❌ addon %s không trả lời action help: %s\n"
               "   Addon phải xử lý action \"help\" (khi không có quyền gì) — xem juv addon huong-dan.\n",
               id.c_str(), msg.c_str());
  return 1;
}

CLIOutcome helpAddonKhongLenh(const std::string& name) {
  auto r = agentCLIDo("GET", "/api/addons?tat_ca=1");
  if (!r.ok()) return {false, 0};
  ojson reply = ojson::parse(*r, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object() || !chuoi(reply, "error").empty()) return {false, 0};
  auto rows = reply.find("addons");
  if (rows == reply.end() || !rows->is_array()) return {false, 0};
  const ojson* row = chonAddon(*rows, name);
  if (row == nullptr) return {false, 0};

  const char* n = name.c_str();
  std::fprintf(stderr,
               "ℹ «%s» là id một addon nhưng addon.json CHƯA khai \"lenh\" nên không có lệnh `juv %s`. "
               "Muốn có, khai trong addon.json:\n"
               "    \"lenh\": [{\"lenh\": \"%s\", \"ten_ngan\": \"…\", \"mo_ta\": \"…\"}]   "
               "rồi chạy lại: juv addon thu <thư-mục>\n"
               "  Help đang lấy qua: juv plugin %s help\n",
               n, n, n, n);
  if (dungDuoc(*row)) return {true, cmdPluginHelp(name, {})};
  std::fprintf(stderr, "⚠ addon %s chưa dùng được (trạng thái: %s)\n", n,
               lamSachChuHelp(chuoi(*row, "trang_thai")).c_str());
  return {true, 3};
}

}  // namespace juv::app
