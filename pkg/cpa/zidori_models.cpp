// The memory and image-reading model registries and the model each source
// gets from them.
#include "pkg/cpa/zidori_models.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/paths.h"

namespace juv::cpa {

namespace {

constexpr auto kRegistryNghi = std::chrono::seconds(300);

constexpr const char* kZidoriNhung = R"({"v":1,
"uu_tien":["gemini-3.1-flash-lite","gemini-3.5-flash-lite","gemini-3-flash","gpt-oss-120b-medium","*:free",
"deepseek-v4.1-flash","deepseek-chat","qwen3.7-flash","glm-5.3-flash","gemini-2.5-flash-lite","gpt-5-nano",
"gpt-5.4-nano","gpt-4o-mini","gpt-5-mini"],
"cho_phep":[],
"loai":["*deepseek-v4-flash*","*claude*","*haiku*","*opus*","*sonnet*","*pro*","*thinking*","*high*",
"*reasoning-max*","*:batch*","*gemini-4-*","*content-safety*","*code*","*audio*","*image*"]})";

constexpr const char* kDocHinhNhung = R"({"v":1,
"uu_tien":["gemini-3.1-flash-lite","gemini-2.5-flash-lite","gemini-2.5-flash","gemini-3-flash",
"gemini-3.5-flash-lite","gpt-4o-mini","google/gemma-4-26b-a4b-it:free","google/gemma-4-31b-it:free",
"nvidia/nemotron-3.5-super-vl:free"],
"cho_phep":["dots-studio/dots-3-note-preview:free","nvidia/nemotron-3-nano-omni-30b-a3b-reasoning:free"],
"loai":["*content-safety*","*claude*","*opus*","*sonnet*","*pro*"]})";

struct Registry {
  explicit Registry(const char* n) : nhan(n) {}
  const char* nhan;  // the log lines' tag
  std::mutex mu;
  std::optional<ZidoriModels> ds;
  std::chrono::steady_clock::time_point luc{};
  bool coLuc = false;
  bool dangLay = false;
  std::function<std::string()> fn;
  ChayNen* nen = nullptr;
  // Held while a refresh is handed to the host, so an uninstall waits for it.
  std::mutex caiMu;
};
Registry& regZidori() {
  static Registry r("juvmem-models");
  return r;
}
Registry& regDocHinh() {
  static Registry r("doc-hinh-models");
  return r;
}

std::vector<std::string> mang(const nlohmann::json& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

void lamMoi(Registry& reg) {
  std::lock_guard c(reg.caiMu);
  std::function<std::string()> fn;
  ChayNen* nen = nullptr;
  {
    std::lock_guard l(reg.mu);
    if (!reg.fn || !reg.nen || reg.dangLay) return;
    if (reg.coLuc && std::chrono::steady_clock::now() - reg.luc < kRegistryNghi) return;
    fn = reg.fn;
    nen = reg.nen;
    reg.dangLay = true;
  }
  nen->chay([&reg, fn] {
    std::string text;
    try {
      text = fn();
    } catch (...) {
      // A registry that throws is not asked again until the host restarts.
      return;
    }
    auto ds = phanTichZidoriModels(text);
    std::lock_guard l(reg.mu);
    reg.dangLay = false;
    reg.luc = std::chrono::steady_clock::now();
    reg.coLuc = true;
    reg.ds = ds;
    if (!ds && !TrimSpace(text).empty()) logx::Printf("[{}] registry trả JSON hỏng — dùng lớp dưới", reg.nhan);
  });
}

ZidoriModels danhSach(Registry& reg, const std::string& tep, const char* nhung, const char* duoiLog) {
  if (auto raw = fsx::DocFile(tep); raw.ok()) {
    if (auto ds = phanTichZidoriModels(*raw)) return *ds;
    logx::Printf("[{}] tệp riêng {} hỏng/rỗng — bỏ qua{}", reg.nhan, tep, duoiLog);
  }
  lamMoi(reg);
  {
    std::lock_guard l(reg.mu);
    if (reg.ds) return *reg.ds;
  }
  if (auto ds = phanTichZidoriModels(nhung)) return *ds;
  ZidoriModels cuoi;
  cuoi.UuTien = {"gemini-3.1-flash-lite"};
  return cuoi;
}

void themKhongLap(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& s) {
  if (!s.empty() && seen.insert(s).second) out.push_back(s);
}

}  // namespace

std::vector<std::string> lamSachMau(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns)
    if (std::string t = ToLower(TrimSpace(p)); !t.empty()) out.push_back(t);
  return out;
}

std::optional<ZidoriModels> phanTichZidoriModels(const std::string& bytes) {
  std::string_view s = bytes;
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  const std::string t = TrimSpace(std::string(s));
  if (t.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return std::nullopt;
  ZidoriModels out;
  out.UuTien = lamSachMau(mang(j, "uu_tien"));
  out.ChoPhep = lamSachMau(mang(j, "cho_phep"));
  out.Loai = lamSachMau(mang(j, "loai"));
  if (out.UuTien.empty() && out.ChoPhep.empty()) return std::nullopt;
  return out;
}

bool khopMau(const std::string& pattern, const std::string& name) {
  if (pattern.find('*') == std::string::npos) return pattern == name;
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t star = pattern.find('*', at);
    if (star == std::string::npos) {
      parts.push_back(pattern.substr(at));
      break;
    }
    parts.push_back(pattern.substr(at, star - at));
    at = star + 1;
  }
  if (name.compare(0, parts.front().size(), parts.front()) != 0) return false;
  size_t pos = parts.front().size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    size_t f = name.find(parts[i], pos);
    if (f == std::string::npos) return false;
    pos = f + parts[i].size();
  }
  const std::string& last = parts.back();
  return name.size() >= pos + last.size() && name.compare(name.size() - last.size(), last.size(), last) == 0;
}

std::vector<std::string> dangTen(const std::string& model) {
  const std::string t = ToLower(TrimSpace(model));
  if (auto s = t.rfind('/'); s != std::string::npos && s + 1 < t.size()) return {t, t.substr(s + 1)};
  return {t};
}

bool khopBatKy(const std::vector<std::string>& patterns, const std::string& model) {
  const auto forms = dangTen(model);
  for (const auto& p : patterns)
    for (const auto& f : forms)
      if (khopMau(p, f)) return true;
  return false;
}

int ZidoriModels::HangUuTien(const std::string& model) const {
  if (TrimSpace(model).empty() || khopBatKy(Loai, model)) return -1;
  for (size_t i = 0; i < UuTien.size(); ++i)
    if (khopBatKy({UuTien[i]}, model)) return static_cast<int>(i);
  if (khopBatKy(ChoPhep, model)) return static_cast<int>(UuTien.size());
  return -1;
}

std::pair<std::string, bool> ZidoriModels::ModelReNhat(const std::vector<std::string>& models) const {
  int best = -1;
  std::string out;
  for (const auto& m : models) {
    int h = HangUuTien(m);
    if (h >= 0 && (best < 0 || h < best)) {
      best = h;
      out = m;
    }
  }
  return {out, best >= 0};
}

std::string ZidoriModelsNhung() { return kZidoriNhung; }
std::string DocHinhModelsNhung() { return kDocHinhNhung; }
std::string zidoriModelsTepRieng() { return fsx::Join({stateDir(), "zidori_models.json"}); }
std::string docHinhModelsTepRieng() { return fsx::Join({stateDir(), "doc_hinh_models.json"}); }

ZidoriModels DanhSachZidori() { return danhSach(regZidori(), zidoriModelsTepRieng(), kZidoriNhung, ", dùng lớp dưới"); }
ZidoriModels DanhSachDocHinh() { return danhSach(regDocHinh(), docHinhModelsTepRieng(), kDocHinhNhung, ""); }

namespace {
void caiRegistry(Registry& reg, std::function<std::string()> fn, ChayNen* nen) {
  std::lock_guard c(reg.caiMu);
  std::lock_guard l(reg.mu);
  reg.fn = std::move(fn);
  reg.nen = reg.fn ? nen : nullptr;
  if (!reg.fn) {
    // Without its source the registry has no layer of its own.
    reg.ds.reset();
    reg.coLuc = false;
  }
}
}  // namespace

RegistryCaiDat::RegistryCaiDat(ChayNen& nen, std::function<std::string()> zidori,
                               std::function<std::string()> docHinh) {
  caiRegistry(regZidori(), std::move(zidori), &nen);
  caiRegistry(regDocHinh(), std::move(docHinh), &nen);
}

RegistryCaiDat::~RegistryCaiDat() {
  caiRegistry(regZidori(), nullptr, nullptr);
  caiRegistry(regDocHinh(), nullptr, nullptr);
}

std::vector<std::string> danhMucCuaTV(const RotateState& r, const ThanhVien& tv) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto chu = [&](const std::string& owner) {
    if (auto it = r.OwnerModels.find(owner); it != r.OwnerModels.end())
      for (const auto& m : it->second) themKhongLap(out, seen, m);
  };
  if (tv.Loai == "key") {
    themKhongLap(out, seen, tv.key.Model);
    if (auto it = r.KeyModels.find(tv.key.ID); it != r.KeyModels.end()) themKhongLap(out, seen, it->second);
    chu(tv.Owner);
    for (const auto& m : danhMucDemCuaKhoa(tv.key.ID)) themKhongLap(out, seen, m);
  } else {
    chu(tv.Owner);
  }
  return out;
}

std::optional<std::string> modelZidoriCuaTV(const ZidoriModels& reg, const RotateState& r, const ThanhVien& tv) {
  // ChatGPT accounts are kept for the owner's own chats.
  if (tv.Loai == "acc" && tv.Owner == "openai") return std::nullopt;
  auto [m, ok] = reg.ModelReNhat(danhMucCuaTV(r, tv));
  if (!ok) return std::nullopt;
  return m;
}

std::optional<std::string> modelDocHinhCuaTV(const ZidoriModels& reg, const RotateState& r, const ThanhVien& tv) {
  const std::vector<std::string> ds = danhMucCuaTV(r, tv);
  if (tv.Loai == "key" && CoKhaNangKhoa(r, tv.key.ID, "doc-hinh")) {
    if (auto [m, ok] = reg.ModelReNhat(ds); ok) return m;
    if (!ds.empty()) return ds.front();
    const std::string nha = ToLower(tv.key.Provider);
    for (const auto& p : reg.UuTien)
      if (!nha.empty() && ToLower(p).find(nha) != std::string::npos) return p;
    return std::nullopt;
  }
  std::vector<std::string> ung;
  for (const auto& m : ds)
    if (tv.Loai != "key" || ToLower(m).find(":free") != std::string::npos) ung.push_back(m);
  auto [m, ok] = reg.ModelReNhat(ung);
  if (!ok) return std::nullopt;
  return m;
}

}  // namespace juv::cpa
