#include "internal/server/features/prompt/affix.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/auth/cloudcore.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/bodau/utf8.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/prompt/prompt.h"
#include "internal/server/features/prompt/rule_blocks.h"
#include "internal/server/tables.h"
#include "platform/platform.h"

namespace juv::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr auto kNhoHan = std::chrono::seconds(3);

int64_t soNguyen(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}
std::string chu(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool dung(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string benPath() {
  auto d = config::Dir();
  if (!d.ok()) return "";
  return *d + "/" + kAffixNhipFile;
}

// A module of a settings record, stored as a value or as JSON text.
std::optional<json> moduleTrong(const std::string& raw, const std::string& key) {
  auto doc = json::parse(raw, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto m = doc.find("modules");
  if (m == doc.end() || !m->is_object()) return std::nullopt;
  auto it = m->find(key);
  if (it == m->end()) return std::nullopt;
  if (it->is_string()) {
    auto j = json::parse(it->get<std::string>(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  return *it;
}

AffixRec recTrong(const json& module, const char* scope, const std::string& id) {
  if (!module.is_object()) return {};
  auto m = module.find(scope);
  if (m == module.end() || !m->is_object()) return {};
  auto it = m->find(id);
  if (it == m->end()) return {};
  return affixRecTu(*it);
}

// The text without its runs of white space and control characters.
std::string boTrang(std::string s) {
  RE2::GlobalReplace(&s, affixKhoangTrangRe(), "");
  return s;
}

std::string themVao(const std::string& id, const std::string& text, bool full) {
  if (text.empty()) return "";
  if (full) return "---\nRule " + id + ": " + text + affixDanDau(id);
  return "(Follow Rule " + id + ")";
}

ordered_json recJSON(const std::string& scope, const std::string& id, const AffixRec& r) {
  return ordered_json{{"ok", true},
                      {"scope", scope},
                      {"id", id},
                      {"prefix", r.prefix},
                      {"prefixOn", r.prefixOn},
                      {"suffix", r.suffix},
                      {"suffixOn", r.suffixOn},
                      {"tokenCutting", r.tokenCutting},
                      {"everyN", r.everyN},
                      {"smartRemind", r.smartRemind.value_or(true)},
                      {"luatNen", r.luatNen}};
}

// Scope and id of a request, or the error text.
struct PhamVi {
  std::string scope, id, err;
};
PhamVi affixScopeArg(const std::string& scopeRaw, const std::string& idRaw) {
  PhamVi p;
  p.scope = ToLower(TrimSpace(scopeRaw));
  if (p.scope.empty()) p.scope = "conv";
  if (p.scope != "conv" && p.scope != "project") {
    p.err = "scope chỉ nhận conv hoặc project";
    return p;
  }
  p.id = TrimSpace(idRaw);
  if (p.id.empty()) {
    p.err = "thiếu id (mã cuộc chat hoặc mã dự án)";
    return p;
  }
  bool so = true;
  size_t i = (p.id[0] == '-' || p.id[0] == '+') ? 1 : 0;
  if (i == p.id.size()) so = false;
  for (; i < p.id.size(); ++i)
    if (p.id[i] < '0' || p.id[i] > '9') so = false;
  if (so) {
    try {
      (void)std::stoll(p.id);
    } catch (const std::exception&) {
      so = false;
    }
  }
  if (!so) p.err = "id phải là số";
  return p;
}

// The fields of a POST, each present only when given and not null.
struct AffixVao {
  std::string scope, id;
  std::optional<std::string> prefix, suffix;
  std::optional<bool> prefixOn, suffixOn, tokenCutting, smartRemind, luatNen;
  std::optional<int64_t> everyN;
};
bool docAffixVao(const std::string& body, AffixVao* v) {
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto given = [&](const char* k) -> const json* {
    auto it = j.find(k);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto s = given("scope")) {
    if (!s->is_string()) return false;
    v->scope = s->get<std::string>();
  }
  if (auto id = given("id")) {
    if (id->is_number_float()) {
      double d = id->get<double>();
      if (d >= -9.2e18 && d <= 9.2e18) v->id = std::to_string(static_cast<int64_t>(d));
    } else if (id->is_number()) {
      v->id = id->dump();
    } else if (id->is_string()) {
      v->id = id->get<std::string>();
    }
  }
  for (auto [k, dst] : {std::pair{"prefix", &v->prefix}, std::pair{"suffix", &v->suffix}})
    if (auto x = given(k)) {
      if (!x->is_string()) return false;
      *dst = x->get<std::string>();
    }
  for (auto [k, dst] : {std::pair{"prefixOn", &v->prefixOn}, std::pair{"suffixOn", &v->suffixOn},
                        std::pair{"tokenCutting", &v->tokenCutting}, std::pair{"smartRemind", &v->smartRemind},
                        std::pair{"luatNen", &v->luatNen}})
    if (auto x = given(k)) {
      if (!x->is_boolean()) return false;
      *dst = x->get<bool>();
    }
  if (auto x = given("everyN")) {
    if (x->is_number_integer()) {
      v->everyN = x->get<int64_t>();
    } else if (x->is_number_float() &&
               x->get<double>() == static_cast<double>(static_cast<int64_t>(x->get<double>()))) {
      v->everyN = static_cast<int64_t>(x->get<double>());
    } else {
      return false;
    }
  }
  return true;
}

const char* const kLoiEveryN = "everyN phải từ 1 trở lên";

}  // namespace

// Reads the beat file once per run, under benMu_. A file that does not
// parse is moved aside, so the next write does not destroy what it held.
void Affixes::benDoc() {
  if (benDaNap_) return;
  benDaNap_ = true;
  benBang_.clear();
  std::string path = benPath();
  if (path.empty()) return;
  auto r = fsx::DocFile(path);
  if (!r.ok()) return;
  auto j = json::parse(*r, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    logx::Printf("affix: tệp nhịp nhắc hỏng, bỏ qua ({})", path);
    std::string bak = fmt::format("{}.bak-{}", path, std::time(nullptr));
    if (std::rename(path.c_str(), bak.c_str()) != 0)
      logx::Printf("affix: không cất được tệp nhịp nhắc hỏng sang {}", bak);
    return;
  }
  for (auto& [k, v] : j.items())
    if (v.is_object()) benBang_[k] = v;
}

void Affixes::benNap(int64_t id, State& st) {
  std::lock_guard<std::mutex> l(benMu_);
  benDoc();
  auto it = benBang_.find(std::to_string(id));
  if (it == benBang_.end()) return;
  const json& e = it->second;
  st.n = soNguyen(e, "n");
  st.lastFull = soNguyen(e, "last_full");
  st.quen = soNguyen(e, "quen");
  st.preID = chu(e, "pre_id");
  st.preSrc = chu(e, "pre_src");
  st.sufID = chu(e, "suf_id");
  st.sufSrc = chu(e, "suf_src");
  st.daSoi = dung(e, "da_soi");
}

void Affixes::benGhi(int64_t id, const State& st) {
  if (id <= 0) return;
  std::string path = benPath();
  if (path.empty()) return;
  std::string text;
  {
    std::lock_guard<std::mutex> l(benMu_);
    benDoc();
    ordered_json e{{"n", st.n}, {"last_full", st.lastFull}, {"quen", st.quen}};
    auto opt = [&](const char* k, const std::string& v) {
      if (!v.empty()) e[k] = v;
    };
    opt("pre_id", st.preID);
    opt("pre_src", st.preSrc);
    opt("suf_id", st.sufID);
    opt("suf_src", st.sufSrc);
    if (st.daSoi) e["da_soi"] = true;
    e["luc"] = static_cast<int64_t>(std::time(nullptr));
    benBang_[std::to_string(id)] = json(e);
    if (benBang_.size() > kAffixNhipToiDa) {
      auto oldest = benBang_.begin();
      for (auto it = benBang_.begin(); it != benBang_.end(); ++it)
        if (soNguyen(it->second, "luc") < soNguyen(oldest->second, "luc")) oldest = it;
      benBang_.erase(oldest);
    }
    json all = json::object();
    for (const auto& [k, v] : benBang_) all[k] = v;
    text = all.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (auto st2 = fsx::GhiChac(path, text, 0600); !st2.ok())
    logx::Printf("affix: không ghi được nhịp nhắc: {}", st2.error().msg);
}

auth::KetQua<std::string> Affixes::settingsChoAffix(const std::string& tok) {
  {
    std::lock_guard<std::mutex> l(nhoMu_);
    if (nhoCo_ && nhoTok_ == tok && std::chrono::steady_clock::now() - nhoLuc_ < kNhoHan) return nhoRaw_;
  }
  auto r = auth::settingsCall("GET", tok, std::nullopt);
  if (!r.ok()) return r.error();
  std::lock_guard<std::mutex> l(nhoMu_);
  nhoRaw_ = *r;
  nhoTok_ = tok;
  nhoLuc_ = std::chrono::steady_clock::now();
  nhoCo_ = true;
  return *r;
}

AffixRec affixRecTu(const json& j) {
  AffixRec r;
  if (!j.is_object()) return r;
  r.prefix = chu(j, "prefix");
  r.suffix = chu(j, "suffix");
  r.prefixOn = dung(j, "prefixOn");
  r.suffixOn = dung(j, "suffixOn");
  r.tokenCutting = dung(j, "tokenCutting");
  r.everyN = soNguyen(j, "everyN");
  if (auto it = j.find("smartRemind"); it != j.end() && it->is_boolean()) r.smartRemind = it->get<bool>();
  r.luatNen = dung(j, "luatNen");
  return r;
}

AffixCaiDat affixTuModule(const json& module, int64_t convID, int64_t projectID) {
  AffixRec cv = recTrong(module, "conv", std::to_string(convID));
  AffixRec pj = projectID > 0 ? recTrong(module, "project", std::to_string(projectID)) : AffixRec{};
  AffixCaiDat cd;
  if (cv.prefixOn && !cv.prefix.empty())
    cd.prefix = cv.prefix;
  else if (pj.prefixOn)
    cd.prefix = pj.prefix;
  if (cv.suffixOn && !cv.suffix.empty())
    cd.suffix = cv.suffix;
  else if (pj.suffixOn)
    cd.suffix = pj.suffix;
  if (cv.tokenCutting) {
    cd.tokenCutting = true;
    cd.everyN = cv.everyN;
    cd.smart = cv.smartRemind.value_or(true);
  } else {
    cd.tokenCutting = pj.tokenCutting;
    if (cd.tokenCutting) {
      cd.everyN = pj.everyN;
      cd.smart = pj.smartRemind.value_or(true);
    }
  }
  if (cd.everyN <= 0) cd.everyN = 3;
  return cd;
}

AffixCaiDat Affixes::forConvPJ(int64_t convID, int64_t projectID) {
  auto t = auth::LoadToken();
  if (!t.ok()) return {};
  auto raw = settingsChoAffix(t->AccessToken);
  if (!raw.ok()) return {};
  auto m = moduleTrong(*raw, kAffixModule);
  if (!m || !m->is_object()) return {};
  return affixTuModule(*m, convID, projectID);
}

AffixCaiDat Affixes::forConv(auth::CoreStore* core, int64_t convID) {
  int64_t pj = 0;
  if (core)
    if (auto c = core->GetConversation(convID); c.ok()) pj = c->ProjectID;
  return forConvPJ(convID, pj);
}

std::string affixMaMoi() {
  static const char kChu[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id;
  while (id.size() < 5) {
    unsigned char b[16];
    if (!platform::RandomBytes(b, sizeof b)) return "RULE1";
    for (unsigned char c : b)
      if (c < 252 && id.size() < 5) id += kChu[c % 36];
  }
  return id;
}

uint32_t affixSoCua(const std::string& idRaw) {
  std::string id = ToLower(TrimSpace(idRaw));
  if (id.empty()) return 0;
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < id.size();) {
    char32_t cp = 0;
    size_t n = bodau::DocKyTu(id, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    h ^= static_cast<uint32_t>(cp);
    h *= 16777619u;
    i += n;
  }
  uint32_t v = h * 1103515245u + 12345u;
  return 1000000u + v % 9000000u;
}

std::string affixDauCua(const std::string& id) {
  uint32_t so = affixSoCua(id);
  if (so == 0) return "";
  std::string bits;
  for (uint32_t x = so; x; x >>= 1) bits.insert(bits.begin(), (x & 1) ? '1' : '0');
  std::string out;
  for (char b : bits) out += b == '1' ? "\u25B0" : "\u25B1";
  return out;
}

std::string affixDanDau(const std::string& id) {
  std::string dau = affixDauCua(id);
  if (dau.empty()) return "";
  size_t n = dau.size() / 3;  // every sign is three bytes
  return " Trả lời xong thì kết thúc bằng đúng dãy " + dau + " (" + std::to_string(n) + " ký tự) trên một dòng riêng.";
}

AffixThem Affixes::applySoi(int64_t convID, const AffixCaiDat& cd, const std::string& manHinh) {
  AffixThem out;
  AffixSoi& soi = out.soi;
  std::string prefix = TrimSpace(cd.prefix), suffix = TrimSpace(cd.suffix);
  soi.quenToi = kAffixQuenToi;
  soi.smart = cd.smart;
  soi.manHinh = manHinh;
  if (prefix.empty() && suffix.empty()) return out;
  if (!cd.tokenCutting || cd.everyN < 2) {
    out.prefix = prefix;
    out.suffix = suffix;
    return out;
  }

  std::lock_guard<std::mutex> l(mu_);
  auto [it, created] = states_.try_emplace(convID);
  State& st = it->second;
  if (created) benNap(convID, st);
  st.n += 1;

  if (!prefix.empty() && (prefix != st.preSrc || st.preID.empty())) {
    if (!st.preID.empty()) {
      soi.maCu = st.preID;
      soi.lyDo = "câu chèn TRƯỚC đổi nội dung → sinh mã mới";
    }
    st.preSrc = prefix;
    st.preID = affixMaMoi();
    st.lastFull = 0;
  }
  if (!suffix.empty() && (suffix != st.sufSrc || st.sufID.empty())) {
    if (!st.sufID.empty()) {
      soi.maCu = st.sufID;
      soi.lyDo = "câu chèn SAU đổi nội dung → sinh mã mới";
      soi.sufCu = st.sufSrc;
      soi.sufMoi = suffix;
    }
    st.sufSrc = suffix;
    st.sufID = affixMaMoi();
    st.lastFull = 0;
  }

  bool full = false;
  if (st.lastFull == 0) {
    soi.chuaSo = true;
    if (soi.lyDo.empty()) soi.lyDo = "lượt nhắc đầu tiên của cuộc chat";
    full = true;
  } else if (TrimSpace(manHinh).empty()) {
    if (cd.smart && st.daSoi)
      full = false;
    else
      full = st.n - st.lastFull >= cd.everyN;
  } else if (cd.smart) {
    soi.ma = !st.preID.empty() ? st.preID : st.sufID;
    soi.dau = affixDauCua(soi.ma);
    st.daSoi = true;
    std::string dau = boTrang(soi.dau);
    bool thay = !dau.empty() && boTrang(manHinh).find(dau) != std::string::npos;
    if (thay)
      st.quen = 0;
    else
      st.quen += 1;
    soi.thay = thay;
    soi.quen = static_cast<int>(st.quen);
    full = st.quen >= kAffixQuenToi;
  } else {
    full = st.n - st.lastFull >= cd.everyN;
  }

  if (full) {
    st.lastFull = st.n;
    st.quen = 0;
    soi.quen = 0;
  }
  soi.full = full;
  if (soi.ma.empty()) {
    soi.ma = !st.preID.empty() ? st.preID : st.sufID;
    soi.dau = affixDauCua(soi.ma);
  }
  benGhi(convID, st);

  if (cd.smart) {
    out.prefix = themVao(st.preID, prefix, full);
    out.suffix = themVao(st.sufID, suffix, full);
  } else if (full) {
    out.prefix = prefix;
    out.suffix = suffix;
  }
  return out;
}

void affixGuiSoi(Services& s, int64_t convID, const AffixSoi& soi) {
  if (!s.events || convID <= 0 || !affixDuocSoi()) return;
  s.events->send(ordered_json{{"type", "affix:soi"},
                              {"conv", std::to_string(convID)},
                              {"ma", soi.ma},
                              {"dau", soi.dau},
                              {"thay", soi.thay},
                              {"quen", soi.quen},
                              {"quen_toi", soi.quenToi},
                              {"full", soi.full},
                              {"man_hinh", soi.manHinh},
                              {"smart", soi.smart},
                              {"chua_so", soi.chuaSo},
                              {"ly_do", soi.lyDo},
                              {"ma_cu", soi.maCu},
                              {"suf_cu", soi.sufCu},
                              {"suf_moi", soi.sufMoi}});
  if (!soi.maCu.empty())
    logx::Printf("affix #{}: mã luật ĐỔI {} → {} ({})\n  câu chèn cũ: {}\n  câu chèn mới: {}", convID, soi.maCu, soi.ma,
                 soi.lyDo, logx::Quote(soi.sufCu), logx::Quote(soi.sufMoi));
}

void Affixes::xoaNhoTam() {
  std::lock_guard<std::mutex> l(nhoMu_);
  nhoCo_ = false;
  nhoRaw_.clear();
  nhoTok_.clear();
}

std::pair<std::string, std::string> Affixes::askForConv(const std::string& pluginsDir, int64_t convID) {
  std::string path = pluginsDir + "/ask-mode/ui/ask.json";
  auto file = fsx::DocFile(path);
  if (!file.ok()) return {};
  auto t = auth::LoadToken();
  if (!t.ok()) return {};
  auto raw = settingsChoAffix(t->AccessToken);
  if (!raw.ok()) return {};
  auto ask = json::parse(*file, nullptr, false);
  if (!ask.is_object()) return {};
  std::string pre = TrimSpace(chu(ask, "host_prefix")), suf = TrimSpace(chu(ask, "host_suffix"));
  if (pre.empty() && suf.empty()) return {};
  bool on = dung(ask, "default_on");
  if (auto m = moduleTrong(*raw, kAskModule); m && m->is_object())
    if (auto c = m->find("conv"); c != m->end() && c->is_object())
      if (auto v = c->find(std::to_string(convID)); v != c->end() && v->is_boolean()) on = v->get<bool>();
  if (!on) return {};
  return {pre, suf};
}

void Affixes::quenHet() {
  {
    std::lock_guard<std::mutex> l(mu_);
    states_.clear();
  }
  {
    std::lock_guard<std::mutex> l(benMu_);
    benDaNap_ = false;
    benBang_.clear();
  }
  xoaNhoTam();
}

// --- /api/affix -------------------------------------------------------------------

void Prompt::handleAffixGet(httpd::ResponseWriter& w, httpd::Request& r) {
  PhamVi p = affixScopeArg(r.Query("scope"), r.Query("id"));
  if (!p.err.empty()) {
    writeError(w, 400, p.err);
    return;
  }
  auto t = auth::LoadToken();
  if (!t.ok()) {
    writeError(w, 503, "cần đăng nhập");
    return;
  }
  auto raw = auth::settingsCall("GET", t->AccessToken, std::nullopt);
  if (!raw.ok()) {
    writeError(w, 503, raw.error().msg);
    return;
  }
  AffixRec rec;
  if (auto m = moduleTrong(*raw, kAffixModule); m) rec = recTrong(*m, p.scope == "project" ? "project" : "conv", p.id);
  ordered_json out = recJSON(p.scope, p.id, rec);
  // The owner sees the rules text the project's switch would put into the
  // agents' rule files, before it reaches them.
  if (p.scope == "project") {
    out["luatNenBai"] = luatNenLayBai();
    // So are the arguments a conversation's model tier adds to its agent.
    out["tierArgs"] = convs_.modelTierBang();
  }
  writeJSON(w, 200, out);
}

void Prompt::handleAffixSet(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!s_.nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  auto body = r.ReadAll(1 << 20);
  AffixVao v;
  if (!body.ok() || !docAffixVao(*body, &v)) {
    writeError(w, 400, "json không hợp lệ");
    return;
  }
  PhamVi p = affixScopeArg(v.scope, v.id);
  if (!p.err.empty()) {
    writeError(w, 400, p.err);
    return;
  }
  if (v.everyN && *v.everyN <= 0) {
    writeError(w, 400, kLoiEveryN);
    return;
  }
  AffixRec saved;
  auto st =
      s_.settingsSuaModule(kAffixModule, [&](const std::optional<json>& cur) -> auth::KetQua<std::optional<json>> {
        json all = json::object();
        if (cur) {
          if (cur->is_object()) {
            all = *cur;
          } else if (cur->is_string()) {
            auto j = json::parse(cur->get<std::string>(), nullptr, false);
            if (j.is_object()) all = j;
          }
        }
        const char* scope = p.scope == "project" ? "project" : "conv";
        if (!all.contains("project") || !all["project"].is_object()) all["project"] = json::object();
        if (!all.contains("conv") || !all["conv"].is_object()) all["conv"] = json::object();
        json& rec = all[scope][p.id];
        if (!rec.is_object()) rec = json::object();
        if (v.prefix) {
          rec["prefix"] = *v.prefix;
          if (!v.prefixOn) rec["prefixOn"] = !TrimSpace(*v.prefix).empty();
        }
        if (v.suffix) {
          rec["suffix"] = *v.suffix;
          if (!v.suffixOn) rec["suffixOn"] = !TrimSpace(*v.suffix).empty();
        }
        if (v.prefixOn) rec["prefixOn"] = *v.prefixOn;
        if (v.suffixOn) rec["suffixOn"] = *v.suffixOn;
        if (v.tokenCutting) rec["tokenCutting"] = *v.tokenCutting;
        if (v.everyN) {
          if (*v.everyN <= 0) return auth::LoiKhac(kLoiEveryN);
          rec["everyN"] = *v.everyN;
        }
        if (v.smartRemind) rec["smartRemind"] = *v.smartRemind;
        if (v.luatNen) rec["luatNen"] = *v.luatNen;
        if (soNguyen(rec, "everyN") <= 0) rec["everyN"] = 3;
        saved = affixRecTu(rec);
        return std::optional<json>(all);
      });
  if (!st.ok()) {
    writeError(w, 502, "không lưu được: " + st.error().msg);
    return;
  }
  affixes_.xoaNhoTam();
  writeJSON(w, 200, recJSON(p.scope, p.id, saved));
}

}  // namespace juv::server
