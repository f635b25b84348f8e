// Source rescue: a pinned playlist source that fails stops the call; a
// persona chat whose chosen source fails in a way another source could cure
// gets one more run over the whole store, and the texts the user sees.
#include <algorithm>
#include <cctype>

#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_cong.h"
#include "pkg/cpa/kho.h"

namespace juv::server {

namespace {

constexpr const char* kErrGhimNguon = "nguồn đã ghim không chạy được và playlist này không cho tự lùi sang nguồn khác";

bool doiNguonKhongChua(const std::string& rc) {
  return rc == "het_gio" || rc == "hoi_thoai_qua_dai" || rc == "tu_choi" || rc == "prompt_qua_dai";
}

bool daChay(const llmThu& t) { return !t.rc.empty() && t.rc != "ok" && !laKhongChay(t.rc); }

// The playlist id of a "pl:" engine, suffixes removed.
std::string idCuaPL(const std::string& engine) {
  std::string id = engine.substr(3);
  for (bool doi = true; doi;) {
    doi = false;
    for (const char* s : {"#anh", "#acc", "#key"}) {
      size_t n = std::char_traits<char>::length(s);
      if (id.size() >= n && id.compare(id.size() - n, n, s) == 0) {
        id.resize(id.size() - n);
        doi = true;
      }
    }
  }
  return id;
}

std::string hoaDau(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string nhaTuModel(const std::string& model) {
  std::string m = model;
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.rfind("gpt-", 0) == 0 || m.rfind("codex", 0) == 0 || m.rfind("chatgpt", 0) == 0 ||
      (m.size() > 1 && m[0] == 'o' && std::isdigit(static_cast<unsigned char>(m[1]))))
    return "ChatGPT";
  static const std::pair<const char*, const char*> kTen[] = {
      {"claude", "Claude"}, {"gemini", "Gemini"}, {"grok", "Grok"}, {"kimi", "Kimi"}};
  for (const auto& [w, ten] : kTen)
    if (m.find(w) != std::string::npos) return ten;
  return "";
}

}  // namespace

const llmThu* LLM::ghimNguonLoi(const std::vector<llmThu>& tried) {
  for (const auto& t : tried)
    if (t.engine.rfind("pl:", 0) == 0 && daChay(t) && !playlists->choLuiPL(idCuaPL(t.engine))) return &t;
  return nullptr;
}

std::string LLM::loiGhimNguon(const llmThu& t) {
  return std::string(kErrGhimNguon) + ": " + nhanNguonCuu(t.engine) + " — " + t.rc +
         ". Kiểm model/khoá của nguồn (juv llm model …, juv llm khoa …) rồi hỏi lại, hoặc gắn nguồn khác: juv "
         "keppooi set <chat> --nguon …";
}

std::string LLM::nhanNguonCuu(const std::string& engine) {
  if (engine.rfind("pl:", 0) == 0) {
    std::string ten = playlists->tenPL(idCuaPL(engine));
    return ten.empty() ? "playlist" : "«" + ten + "»";
  }
  if (engine == "opencode") return "OpenCode";
  if (engine == "cpa") return "tài khoản trong kho";
  if (engine == "api") return "khoá API trong kho";
  if (engine.rfind("qox-", 0) == 0) return "web " + engine.substr(4);
  return engine;
}

std::pair<std::string, bool> LLM::canCuuKeppoOi(int64_t convMed, const std::vector<llmThu>& tried) {
  if (convMed <= 0 || ghimNguonLoi(tried)) return {"", false};
  for (const auto& t : tried) {
    const bool chon = t.engine.rfind("pl:", 0) == 0 ||
                      (t.engine == "opencode" && (t.rc == "het_quota" || t.rc == "rate_limit" || t.rc == "dang_ban"));
    if (!chon || !daChay(t) || doiNguonKhongChua(t.rc)) continue;
    return {"Nguồn đã chọn " + nhanNguonCuu(t.engine) + " không chạy được (" + t.rc + ")", true};
  }
  return {"", false};
}

std::string llmNhanDangChay(const std::string& engine, const llmDuoc& d) {
  std::string loai = "api", nha;
  if (engine.rfind("qox-", 0) == 0)
    loai = "web";
  else if (engine == "cpa" || engine.rfind("cpa:", 0) == 0 || (engine.rfind("pl:", 0) == 0 && !d.account.empty()))
    loai = "acc";
  if (engine.rfind("cpa:", 0) == 0)
    nha = cpa::tenNhaNgan(engine.substr(4));
  else if (!engine.empty() && engine != "cpa" && engine != "api" && engine.rfind("pl:", 0) != 0 &&
           engine.rfind("qox-", 0) != 0)
    nha = cpa::tenNhaNgan(engine);
  if (!d.tienTo.empty()) {
    cpa::NhaLoai n = cpa::NhaTheoTienTo(d.tienTo);
    if (!n.loai.empty()) {
      nha = n.nha;
      loai = n.loai == "acc" ? "acc" : n.loai == "key" ? "api" : "";
    }
  }
  if (nha.empty() && loai != "web") nha = nhaTuModel(d.model);
  std::string out;
  if (loai == "acc") {
    out = "Tài khoản";
    if (!nha.empty()) out += " " + nha;
    if (!d.account.empty()) out += " (" + d.account + ")";
  } else if (loai == "web") {
    std::string ten = engine.rfind("qox-", 0) == 0 ? engine.substr(4) : nha;
    out = "Web " + hoaDau(ten);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  } else {
    out = nha.empty() ? "API" : nha + " API";
  }
  if (!d.model.empty()) out += " · " + d.model;
  return out;
}

std::string canhBaoCuu(const std::string& note, const std::string& engine, const llmDuoc& d) {
  return note + " → đang chạy tạm bằng " + llmNhanDangChay(engine, d);
}

std::string LLM::loiKeppoOiHetNguon(int64_t convMed, const std::vector<llmThu>& tried) {
  std::vector<std::string> muc;
  for (const auto& t : tried) {
    if (!daChay(t)) continue;
    std::string m = nhanNguonCuu(t.engine) + " — " + t.rc;
    if (std::find(muc.begin(), muc.end(), m) == muc.end()) muc.push_back(m);
  }
  std::string ds;
  for (const auto& m : muc) ds += (ds.empty() ? "" : "; ") + m;
  const std::string id = std::to_string(convMed);
  return "Keppo ơi không còn nguồn LLM nào chạy được: " + ds +
         ". Cách cứu: mở một chat khác (Keppo ơi hay agent bất kỳ còn chạy) và gõ: Sửa cấu hình cuộc chat @" + id +
         " qua 1 acc bất kỳ còn chạy được, hoặc đổi playlist: juv llm playlist ap " + id + " <id playlist có nguồn>.";
}

}  // namespace juv::server
