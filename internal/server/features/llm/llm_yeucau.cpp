// The gateway's request model: the body read into one record, the engine
// chain the caller chose, attachments read from disk, the answer check.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "internal/fsx/fsx.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

using llmutil::catTrang;
using llmutil::thuong;

namespace {

constexpr size_t kTepToiDa = 10u << 20;
constexpr size_t kTongTepToiDa = 20u << 20;
constexpr double kHanToiDa = 600;
constexpr size_t kAnhNguong = 24u << 20;
constexpr size_t kAnhGiu = 16u << 20;

// Lower-case letters, digits and hyphens, not starting with a hyphen.
bool laTenNha(const std::string& s) {
  if (s.empty() || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '-'; });
}

bool utf8HopLe(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

size_t soKyTu(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c >> 6) != 2) ++n;
  return n;
}

}  // namespace

std::pair<std::vector<std::string>, bool> llmChuoiTu(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (!v || v->is_null()) return {out, true};
  if (v->is_string()) {
    std::string t = catTrang(v->get<std::string>());
    if (!t.empty()) out.push_back(t);
    return {out, true};
  }
  if (!v->is_array()) return {{}, false};
  for (const auto& e : *v) {
    if (!e.is_string()) return {{}, false};
    std::string t = catTrang(e.get<std::string>());
    if (t.empty()) return {{}, false};
    out.push_back(t);
  }
  return {out, true};
}

bool laWeb(const std::string& e) { return e == "qox-meta" || e == "qox-gemini" || e.rfind("qox:", 0) == 0; }

bool hopLeEngine(const std::string& name) {
  if (name == "auto") return false;
  for (const char* k : {"cpa", "api", "opencode", "qox-meta", "qox-gemini", "pl:pl-preset-opencode"})
    if (name == k) return true;
  if (name.rfind("cpa:", 0) == 0) return laTenNha(name.substr(4));
  // A playlist that can serve as a tier (not the web or OpenCode preset).
  if (name.rfind("pl:", 0) == 0) return cpa::TonTaiTangPL(name);
  if (name.rfind("qox", 0) == 0) return name.rfind("qox:", 0) == 0 && laTenNha(name.substr(4));
  return laTenNha(name);
}

Chuoi dungChuoi(const nlohmann::json* engine, const nlohmann::json* group, const std::string& convID,
                const std::string& modelName) {
  Chuoi out;
  if (std::string cv = catTrang(convID); !cv.empty()) {
    auto bar = cv.find('|');
    if (bar == std::string::npos || !laWeb(cv.substr(0, bar)) || cv.compare(bar + 1, 8, "https://") != 0) {
      out.loi = "conversation_id phải có dạng \"<engine web>|<chat_url>\" (cổng trả ra ở lượt trước)";
      return out;
    }
    out.chuoi = {cv.substr(0, bar)};
    out.chatURL = cv.substr(bar + 1);
    return out;
  }
  auto [list, ok] = llmChuoiTu(engine);
  if (!ok) {
    out.loi = "engine phải là chuỗi hoặc mảng chuỗi";
    return out;
  }
  if (list.size() == 1 && list[0] == "auto") list.clear();
  if (list.empty()) {
    auto [groups, gok] = llmChuoiTu(group);
    if (!gok) {
      out.loi = "model_group phải là chuỗi hoặc mảng chuỗi";
      return out;
    }
    for (const auto& g : groups) {
      if (g == "web") {
        list.push_back("qox-meta");
        list.push_back("qox-gemini");
      } else if (g == "api_key") {
        list.push_back("api");
      } else if (g == "cpa_only") {
        list.push_back("cpa");
      } else {
        out.loi = "model_group lạ: \"" + g + "\" (có: cpa_only, api_key, web)";
        return out;
      }
    }
  }
  if (list.empty()) {
    list = {"cpa", "api"};
    if (modelName.empty()) {
      list.push_back("qox-meta");
      list.push_back("qox-gemini");
    }
  }
  for (const auto& e : list)
    if (!hopLeEngine(e)) {
      out.loi = "engine lạ: " + nlohmann::json(e).dump() +
                " (có: auto, cpa, api, <nhà của khoá: openrouter, groq…>, pl:<id playlist>, qox-meta, qox-gemini, "
                "qox:<mã kịch bản>, opencode). Gọi từ trong JUV KHÔNG chỉ định nguồn thì bắt đầu bằng OpenCode (miễn "
                "phí, chạy trên máy này); khoá app ngoài không chỉ định thì theo playlist mặc định của khoá / playlist "
                "chung. Muốn nguồn riêng thì chỉ định playlist (trường playlist, header X-Juv-Playlist, engine "
                "pl:<id>).";
      return out;
    }
  out.chuoi = std::move(list);
  return out;
}

std::pair<llmYeuCau, std::string> docYeuCau(nlohmann::json& body) {
  llmYeuCau yc;
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty())
    return {std::move(yc), "messages rỗng — cần ít nhất một tin {role, content}"};
  yc.msgs = *msgs;
  if (auto sys = body.find("system"); sys != body.end() && sys->is_string() && !sys->get<std::string>().empty()) {
    const std::string st = sys->get<std::string>();
    auto& first = yc.msgs[0];
    if (first.is_object() && first.value("role", nlohmann::json()) == "system" && first.contains("content") &&
        first["content"].is_string()) {
      nlohmann::json m = first;
      m["content"] = st + "\n\n" + first["content"].get<std::string>();
      first = m;
    } else {
      yc.msgs.insert(yc.msgs.begin(), nlohmann::json{{"role", "system"}, {"content", st}});
    }
  }
  if (auto it = body.find("model_name"); it != body.end() && it->is_string()) yc.modelName = catTrang(*it);
  if (auto it = body.find("timeout_s"); it != body.end() && it->is_number()) {
    double v = it->get<double>();
    if (v > kHanToiDa) return {std::move(yc), "timeout_s tối đa 600 giây"};
    if (v > 0) yc.han = std::chrono::nanoseconds(static_cast<int64_t>(v * 1e9));
  }
  if (auto it = body.find("min_chars"); it != body.end() && it->is_number() && it->get<double>() > 0)
    yc.minChars = static_cast<int64_t>(it->get<double>());
  if (auto it = body.find("response_format"); it != body.end() && it->is_object())
    yc.jsonObj = it->value("type", nlohmann::json()) == "json_object";
  if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) yc.stream = it->get<bool>();
  if (auto it = body.find("tools"); it != body.end() && it->is_array() && !it->empty()) {
    yc.coTools = true;
    yc.toolsRaw = *it;
  }
  if (auto it = body.find("web_inject"); it != body.end() && it->is_object()) yc.nhet = *it;
  if (auto it = body.find("juv_web"); it != body.end() && it->is_boolean()) {
    yc.juvWebBody = it->get<bool>();
    yc.juvWebExplicit = true;
  }
  if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
    if (it->is_string()) {
      if (std::string t = catTrang(*it); !t.empty()) yc.dinhKem.push_back(t);
    } else if (it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_string() || catTrang(e).empty()) return {std::move(yc), "attachments phải là mảng đường dẫn tệp"};
        yc.dinhKem.push_back(catTrang(e));
      }
    } else {
      return {std::move(yc), "attachments phải là mảng đường dẫn tệp"};
    }
  }
  auto ptr = [&](const char* k) -> const nlohmann::json* {
    auto it = body.find(k);
    return it == body.end() ? nullptr : &*it;
  };
  std::string cv;
  if (auto it = body.find("conversation_id"); it != body.end() && it->is_string()) cv = *it;
  Chuoi c = dungChuoi(ptr("engine"), ptr("model_group"), cv, yc.modelName);
  if (!c.loi.empty()) return {std::move(yc), c.loi};
  yc.chuoi = std::move(c.chuoi);
  yc.chatURL = std::move(c.chatURL);
  for (const char* k : {"system", "model_name", "engine", "model_group", "allow_truncate", "conversation_id",
                        "attachments", "timeout_s", "min_chars", "web_inject", "juv_web", "khong_duoi_web"})
    body.erase(k);
  yc.goi = body;
  return {std::move(yc), ""};
}

std::pair<std::vector<llmTep>, std::string> docTep(const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<llmTep> out;
  size_t tong = 0;
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') return {{}, "đính kèm phải là đường tuyệt đối: " + p};
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec) return {{}, "không đọc được tệp đính kèm: " + p};
    struct stat st {};
    if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {{}, "đính kèm phải là tệp thường: " + p};
    if (static_cast<size_t>(st.st_size) > kTepToiDa) return {{}, "tệp " + p + " quá 10 MB"};
    tong += static_cast<size_t>(st.st_size);
    if (tong > kTongTepToiDa) return {{}, "tổng đính kèm quá 20 MB"};
    auto data = fsx::DocFile(real.string());
    if (!data.ok()) return {{}, "không đọc được tệp đính kèm: " + p};
    llmTep t;
    t.duong = real.string();
    t.ten = fs::path(p).filename().string();
    t.chu = utf8HopLe(*data);
    t.noiDung = std::move(*data);
    out.push_back(std::move(t));
  }
  return {std::move(out), ""};
}

std::string chuCuaContent(const nlohmann::json& c) {
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (!c.is_array()) return out;
  for (const auto& p : c)
    if (p.is_object())
      if (auto t = p.find("text"); t != p.end() && t->is_string()) out += t->get<std::string>();
  return out;
}

nlohmann::json llmYeuCau::msgsCPA() const {
  if (tep.empty()) return msgs;
  std::string them;
  for (const auto& t : tep) them += "\n\n=== Tệp đính kèm: " + t.ten + " ===\n" + t.noiDung;
  nlohmann::json out = msgs;
  size_t at = out.size() - 1;
  for (size_t i = out.size(); i-- > 0;)
    if (out[i].is_object() && out[i].value("role", nlohmann::json()) == "user") {
      at = i;
      break;
    }
  nlohmann::json& m = out[at];
  if (!m.is_object()) return out;
  if (auto c = m.find("content"); c != m.end()) {
    if (c->is_array())
      c->push_back({{"type", "text"}, {"text", them}});
    else if (c->is_string())
      *c = c->get<std::string>() + them;
  }
  return out;
}

int64_t llmYeuCau::promptBytes() const {
  int64_t n = 0;
  for (const auto& m : msgs)
    if (m.is_object() && m.contains("content")) n += static_cast<int64_t>(chuCuaContent(m["content"]).size());
  for (const auto& t : tep) n += static_cast<int64_t>(t.noiDung.size());
  return n;
}

llmYeuCau::Kiem llmYeuCau::kiemText(const std::string& text) const {
  if (minChars > 0 && static_cast<int64_t>(soKyTu(text)) < minChars)
    return {"qua_ngan", "trả lời " + std::to_string(soKyTu(text)) + " ký tự < min_chars " + std::to_string(minChars),
            text};
  if (!jsonObj) return {"", "", text};
  std::string t = catTrang(text);
  static const RE2 fence(R"((?s)^\s*```[A-Za-z]*\s*\n?(.*?)\n?\s*```\s*$)");
  std::string inner;
  if (RE2::FullMatch(t, fence, &inner)) t = catTrang(inner);
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded()) return {"json_hong", "response_format json_object mà câu trả lời không phải JSON hợp lệ", text};
  return {"", "", t};
}

std::string cheEmail(const std::string& s) {
  auto at = s.find('@');
  if (at == std::string::npos || at == 0) return s;
  size_t n = 1;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c >= 0xC0) n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
  if (n > at) n = at;
  return s.substr(0, n) + "***" + s.substr(at);
}

std::string llmTomTat(const std::vector<llmThu>& tried) {
  std::string out;
  for (const auto& t : tried) {
    if (!out.empty()) out += ",";
    out += t.engine + ":" + t.rc;
  }
  return out;
}

nlohmann::ordered_json thuJSON(const llmThu& t) {
  nlohmann::ordered_json j{{"engine", t.engine}, {"rc", t.rc}};
  if (!t.lyDo.empty()) j["ly_do"] = t.lyDo;
  j["ms"] = t.ms;
  return j;
}

void llmDongDauCong(httpd::ResponseWriter& w, const std::string& engine, const llmDuoc& d) {
  w.header().Set("X-Juv-Llm-Engine", engine);
  w.header().Set("X-Juv-Llm-Model", d.model);
  if (!d.account.empty()) w.header().Set("X-Juv-Llm-Account", d.account);
  if (!d.canhBao.empty()) w.header().Set("X-Juv-Llm-Cuu", d.canhBao);
}

size_t boAnhCu(nlohmann::json& body, size_t size) {
  if (size <= kAnhNguong) return 0;
  struct ViTri {
    nlohmann::json* parts;
    size_t i;
    size_t n;
  };
  std::vector<ViTri> anh;
  size_t tong = 0;
  std::function<void(nlohmann::json&)> di = [&](nlohmann::json& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      auto& p = parts[i];
      if (!p.is_object()) continue;
      auto t = p.find("type");
      if (t != p.end() && t->is_string() && t->get<std::string>().rfind("image", 0) == 0) {
        size_t n = p.dump().size();
        anh.push_back({&parts, i, n});
        tong += n;
      } else if (auto c = p.find("content"); c != p.end() && c->is_array()) {
        di(*c);
      }
    }
  };
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array()) return 0;
  for (auto& m : *msgs)
    if (m.is_object())
      if (auto c = m.find("content"); c != m.end() && c->is_array()) di(*c);
  size_t thay = 0;
  for (size_t giu : {size_t{2}, size_t{1}}) {
    while (anh.size() >= giu && thay < anh.size() - giu && tong > kAnhGiu) {
      ViTri& v = anh[thay];
      (*v.parts)[v.i] = nlohmann::json{{"type", "text"}, {"text", "[đã bỏ ảnh cũ]"}};
      tong -= v.n;
      ++thay;
    }
  }
  return thay;
}

}  // namespace juv::server
