// Model capabilities: the lookup over default, table, catalogue and hand-set
// entries, and the combined capabilities of a playlist.
#include "pkg/cpa/caps.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

namespace {

constexpr auto kCapLamMoi = std::chrono::hours(24);
constexpr auto kCapHan = std::chrono::seconds(20);
constexpr size_t kCapThanToiDa = 33554432;
constexpr const char* kOpenRouterBase = "https://openrouter.ai";

struct DongBang {
  const char* mau;
  int ctx;
  bool anh;
  bool audio;
};
// First match wins; 1047576 for gpt-4.1 is that model's own figure.
constexpr DongBang kBangTinh[] = {
    {"nemotron-3.5-super-vl", 1000000, true, false},
    {"gemini", 1048576, true, true},
    {"claude", 200000, true, false},
    {"gpt-4.1", 1047576, true, false},
    {"gpt-5", 400000, true, false},
    {"gpt-4o", 128000, true, false},
    {"grok", 256000, true, false},
    {"kimi", 262144, false, false},
};

using Clock = std::chrono::system_clock;

struct CapsRam {
  std::mutex mu;
  std::optional<std::map<std::string, ThongSo>> docNha;
  std::map<std::string, ThongSo> duoi;
  std::optional<Clock::time_point> nap;
  bool dangLam = false;
  CapFetchFn fetch;
};
CapsRam& ram() {
  static CapsRam r;
  return r;
}

std::string openRouterBase() {
  // Tests point the catalogue at a loopback stand-in; nothing else may.
  const char* o = std::getenv("JUV_CPA_BASE_OPENROUTER");
  if (o && (std::string(o).rfind("http://127.0.0.1:", 0) == 0 || std::string(o).rfind("http://localhost:", 0) == 0))
    return o;
  return kOpenRouterBase;
}

Result<std::string> fetchMang() {
  httpc::Request rq;
  rq.url = openRouterBase() + "/api/v1/models";
  rq.headers.emplace_back("Accept", "application/json");
  rq.timeout = kCapHan;
  rq.cap = kCapThanToiDa;
  rq.atCap = httpc::AtCap::Stop;
  auto r = httpc::Perform(rq);
  if (!r.ok()) return r.error();
  return r->body;
}

bool napLocked(CapsRam& m, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_array() || d->empty()) return false;
  std::map<std::string, ThongSo> docNha, duoi;
  for (const auto& e : *d) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    auto cl = e.find("context_length");
    if (id == e.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    if (cl == e.end() || !cl->is_number_integer() || cl->get<int64_t>() <= 0) continue;
    bool anh = false, audio = false;
    if (auto a = e.find("architecture"); a != e.end() && a->is_object())
      if (auto im = a->find("input_modalities"); im != a->end() && im->is_array())
        for (const auto& x : *im) {
          if (x == "image") anh = true;
          if (x == "audio") audio = true;
        }
    const int ctx = static_cast<int>(std::min<int64_t>(cl->get<int64_t>(), INT32_MAX));
    const std::string key = ToLower(id->get<std::string>());
    docNha[key] = ThongSo{ctx, anh, false, audio, "openrouter"};
    const std::string t = duoiModel(key);
    if (auto it = duoi.find(t); it != duoi.end()) {
      // Variants of one model: the most conservative of them.
      it->second.Ctx = std::min(it->second.Ctx, ctx);
      it->second.Anh = it->second.Anh && anh;
      it->second.Audio = it->second.Audio && audio;
    } else {
      duoi[t] = ThongSo{ctx, anh, false, audio, "openrouter"};
    }
  }
  m.docNha = std::move(docNha);
  m.duoi = std::move(duoi);
  return true;
}

void taiCacheLocked(CapsRam& m) {
  if (m.docNha) return;
  auto raw = fsx::DocFile(capsCachePath());
  if (!raw.ok() || !napLocked(m, *raw)) return;
  struct stat st {};
  if (::stat(capsCachePath().c_str(), &st) == 0) m.nap = Clock::from_time_t(st.st_mtime);
}

void damBaoThuMuc() {
  std::error_code ec;
  if (std::filesystem::create_directories(stateDir(), ec)) ::chmod(stateDir().c_str(), 0755);
}

// The hand-set entries; exists false for a missing file, ok false for one
// that is there but cannot be read as a map.
struct Tay {
  nlohmann::json map = nlohmann::json::object();
  bool co = false;
  bool ok = true;
};
Tay docTay() {
  Tay t;
  auto raw = fsx::DocFile(capsTayPath());
  if (!raw.ok()) {
    std::error_code ec;
    t.co = std::filesystem::exists(capsTayPath(), ec);
    t.ok = !t.co;
    return t;
  }
  t.co = true;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    t.ok = false;
    return t;
  }
  t.map = std::move(j);
  return t;
}

bool chuaMau(const std::string& ten, const char* mau) { return ten.find(mau) != std::string::npos; }

}  // namespace

nlohmann::ordered_json thongSoJSON(const ThongSo& t) {
  return {{"ctx", t.Ctx}, {"anh", t.Anh}, {"anh_tat_ca", t.AnhTatCa}, {"audio", t.Audio}, {"nguon", t.Nguon}};
}

std::string capsTayPath() { return fsx::Join({stateDir(), "model_caps.json"}); }
std::string capsCachePath() { return fsx::Join({stateDir(), "openrouter_models.json"}); }

std::string chuanTenModel(const std::string& model) { return ToLower(TrimSpace(BoTienTo(model))); }

std::string duoiModel(const std::string& id) {
  std::string t = id;
  if (auto s = t.rfind('/'); s != std::string::npos) t = t.substr(s + 1);
  if (auto c = t.find(':'); c != std::string::npos) t = t.substr(0, c);
  return t;
}

ThongSo ThongSoModel(const std::string& model) {
  const std::string ten = chuanTenModel(model);
  ThongSo out;
  if (ten.empty()) return out;
  CapsRam& m = ram();
  std::lock_guard l(m.mu);
  taiCacheLocked(m);
  bool co = false;
  if (m.docNha) {
    if (auto it = m.docNha->find(ten); it != m.docNha->end()) {
      out = it->second;
      co = true;
    } else if (auto d = m.duoi.find(duoiModel(ten)); d != m.duoi.end()) {
      out = d->second;
      co = true;
    }
  }
  if (!co)
    for (const auto& r : kBangTinh)
      if (chuaMau(ten, r.mau)) {
        out = ThongSo{r.ctx, r.anh, false, r.audio, "bang"};
        break;
      }
  Tay t = docTay();
  if (auto it = t.map.find(ten); it != t.map.end() && it->is_object()) {
    if (auto c = it->find("ctx"); c != it->end() && c->is_number_integer() && c->get<int64_t>() > 0)
      out.Ctx = static_cast<int>(std::min<int64_t>(c->get<int64_t>(), INT32_MAX));
    if (auto a = it->find("anh"); a != it->end() && a->is_boolean()) out.Anh = a->get<bool>();
    out.Nguon = "tay";
  }
  return out;
}

Status DatCapsTay(const std::string& model, int ctx, std::optional<bool> anh) {
  const std::string ten = chuanTenModel(model);
  if (ten.empty()) return Err("invalid argument");
  CapsRam& m = ram();
  std::lock_guard l(m.mu);
  Tay t = docTay();
  // A file that is there but unreadable holds entries the owner made: never
  // drop them by writing over it.
  if (!t.ok) return Err("model_caps.json không đọc được — sửa hoặc xoá tệp đó rồi thử lại");
  if (ctx > 0 || anh) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (ctx > 0) e["ctx"] = ctx;
    if (anh) e["anh"] = *anh;
    t.map[ten] = nlohmann::json::parse(e.dump());
  } else {
    t.map.erase(ten);
  }
  damBaoThuMuc();
  std::error_code ec;
  if (!std::filesystem::is_directory(stateDir(), ec)) return Err("không tạo được thư mục " + stateDir());
  return fsx::GhiChac(capsTayPath(), t.map.dump(2), 0644);
}

nlohmann::ordered_json capsPLJSON(const CapsPL& c) {
  nlohmann::ordered_json j{{"ctx", c.Ctx},
                           {"tran", c.Tran},
                           {"max", c.Max},
                           {"tran_that", c.TranThat},
                           {"anh", c.Anh},
                           {"anh_tat_ca", c.AnhTatCa},
                           {"anh_mot_phan", c.AnhMotPhan},
                           {"audio", c.Audio},
                           {"nguon_nho", c.NguonNho},
                           {"model_nho", c.ModelNho}};
  if (!c.NguonLa.empty()) j["nguon_la"] = c.NguonLa;
  j["biet_het"] = c.BietHet;
  return j;
}

int ToiDaTu(int that) { return static_cast<int>(static_cast<int64_t>(that) * 90 / 100); }
int KepTran(int muon, int max) {
  if (max <= 0) max = kCtxMacDinh;
  return std::min(muon, max);
}

CapsPL capsCuaPL(const Playlist& p, const std::vector<NguonModel>& kho) {
  std::vector<ThanhVien> tvs;
  std::map<std::string, const NguonModel*> theoMa;
  for (const auto& nm : kho) {
    tvs.push_back(nm.tv);
    theoMa.emplace(nm.tv.Ma, &nm);
  }
  const std::vector<ThanhVien> mem = nguonPL(p, tvs, false, PLClock::now());
  CapsPL out;
  if (mem.empty()) return out;
  out = CapsPL{0, 0, 0, 0, false, true, false, true, "", "", {}, true};
  int biet = 0;
  for (const auto& tv : mem) {
    const std::string model = modelPL(p, *theoMa.at(tv.Ma));
    const ThongSo t = ThongSoModel(model);
    if (t.Nguon == "macdinh") {
      out.BietHet = false;
      out.NguonLa.push_back(tv.Nhan);
    } else {
      if (out.TranThat == 0 || t.Ctx < out.TranThat) {
        out.TranThat = t.Ctx;
        out.NguonNho = tv.Nhan;
        out.ModelNho = model;
      }
      ++biet;
    }
    out.AnhTatCa = out.AnhTatCa && t.Anh;
    out.Audio = out.Audio && t.Audio;
    out.Anh = out.Anh || t.Anh;
  }
  if (biet > 0) {
    out.Max = ToiDaTu(out.TranThat);
  } else {
    out.TranThat = out.Max = kCtxMacDinh;
  }
  out.AnhMotPhan = out.Anh && !out.AnhTatCa;
  out.Tran = out.Ctx = KepTran(out.Max, p.TranCtx > 0 ? p.TranCtx : kCtxMacDinh);
  return out;
}

namespace {
std::optional<std::pair<Playlist, std::vector<NguonModel>>> plVaKho(const std::string& id) {
  const std::vector<ThanhVien> tvs = khoThanhVien();
  auto p = timPL(id, tvs);
  if (!p) return std::nullopt;
  return std::make_pair(*p, khoCoModel(tvs));
}
}  // namespace

CapsPL CapsPlaylist(const std::string& id) {
  auto pk = plVaKho(id);
  if (!pk) return {};
  return capsCuaPL(pk->first, pk->second);
}

int KepTranCtx(const std::string& id, int muon) {
  auto pk = plVaKho(id);
  if (!pk) return muon;
  return muon >= capsCuaPL(pk->first, pk->second).Max ? kKhongTran : muon;
}

bool NguonDocAnh(const std::string& id) {
  auto pk = plVaKho(id);
  return pk && capsCuaPL(pk->first, pk->second).Anh;
}

std::set<std::string> TienToKhongLonHon(const std::string& id, const std::string& tienTo) {
  std::set<std::string> out{tienTo};
  const std::vector<ThanhVien> tvs = khoThanhVien();
  auto p = timPL(id, tvs);
  if (!p) return out;
  const RotateState r = loadRotate();
  std::vector<std::pair<std::string, int>> ctx;
  int cur = 0;
  for (const auto& tv : nguonPL(*p, tvs, false, PLClock::now())) {
    const std::string ma = MaNgan(tv.Ma);
    const int c = ThongSoModel(modelCuaTV(r, tv)).Ctx;
    if (ma == tienTo) cur = c;
    ctx.push_back({ma, c});
  }
  for (const auto& [ma, c] : ctx)
    if (c <= cur) out.insert(ma);
  return out;
}

int CtxCuaTienTo(const std::string& tienTo) {
  const RotateState r = loadRotate();
  for (const auto& tv : khoThanhVien())
    if (MaNgan(tv.Ma) == tienTo) return ThongSoModel(modelCuaTV(r, tv)).Ctx;
  return 0;
}

void CapsNen::LamMoiCapsNen() {
  std::lock_guard dl(mu_);
  if (dung_) return;
  CapsRam& m = ram();
  CapFetchFn fetch;
  {
    std::lock_guard l(m.mu);
    taiCacheLocked(m);
    const bool den = !m.dangLam && (!m.docNha || !m.nap || Clock::now() - *m.nap > kCapLamMoi);
    if (!den) return;
    m.dangLam = true;
    fetch = m.fetch ? m.fetch : CapFetchFn(fetchMang);
  }
  nen_.chay([fetch] {
    Result<std::string> body = Err("chưa gọi");
    try {
      body = fetch();
    } catch (...) {
    }
    CapsRam& r = ram();
    std::lock_guard l(r.mu);
    r.dangLam = false;
    if (!body.ok() || !napLocked(r, *body)) return;
    r.nap = Clock::now();
    damBaoThuMuc();
    (void)fsx::GhiChac(capsCachePath(), *body, 0644);
  });
}

bool napCapsOpenRouter(const std::string& body) {
  CapsRam& m = ram();
  std::lock_guard l(m.mu);
  return napLocked(m, body);
}

void datCapFetch(CapFetchFn fn) {
  std::lock_guard l(ram().mu);
  ram().fetch = std::move(fn);
}

CapsPL CapsNen::CapsPlaylist(const std::string& id) {
  LamMoiCapsNen();
  return cpa::CapsPlaylist(id);
}

void CapsNen::dung() {
  std::lock_guard l(mu_);
  dung_ = true;
}

void quenCapsDaNap() {
  CapsRam& m = ram();
  std::lock_guard l(m.mu);
  m.docNha.reset();
  m.duoi.clear();
  m.nap.reset();
}

}  // namespace juv::cpa
