#include "internal/manhinh/phien.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "internal/execx/execx.h"
#include "internal/gomlog/gomlog.h"
#include "internal/logx/log.h"
#include "internal/manhinh/resolver.h"
#include "internal/safego/safego.h"

namespace juv::manhinh {

namespace {

std::mutex g_hookMu;
std::function<bool()> g_coRodivaz;
std::function<void(const std::string&)> g_baoRoiTerm;
std::function<xv::MoKQ()> g_moXV;
std::function<bool()> g_coNodeXV;
std::function<Status()> g_taiNodeThat;
std::function<std::optional<std::string>()> g_timNode;
std::function<std::string(const std::string&)> g_nodeVerCua;
std::function<std::chrono::steady_clock::time_point()> g_dongHoTai;

template <class F>
F Hook(const F& f) {
  std::lock_guard lk(g_hookMu);
  return f;
}

// The download state: one per process.
std::mutex g_taiMu;
bool g_dang = false;
std::optional<std::chrono::steady_clock::time_point> g_loiLuc;

std::chrono::steady_clock::time_point NowTai() {
  auto f = Hook(g_dongHoTai);
  return f ? f() : std::chrono::steady_clock::now();
}

int Major(const std::string& ver) {
  std::string v = ver;
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  v = v.substr(0, v.find('.'));
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(v.c_str());
}

std::string NodeVerCua(const std::string& path) {
  if (auto f = Hook(g_nodeVerCua)) return f(path);
  auto r = execx::Chay(std::chrono::seconds(3), false, "", path, {"--version"});
  if (!r.status.ok()) return "";
  std::string v = r.out;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

xv::MoKQ MoXV() {
  if (auto f = Hook(g_moXV)) return f();
  return xv::Mo([] { return timNodeXV(); });
}

bool CoNodeXV() {
  if (auto f = Hook(g_coNodeXV)) return f();
  auto p = timNodeXV();
  return p && Major(NodeVerCua(*p)) >= xv::kMinNode;
}

// Opens the session's terminal and cell screen in the Node emulator.
xv::MoKQ MoGom(const std::string& key, int cols, int rows, const GomHooks& hooks, ManHinhPhien& out) {
  auto m = MoXV();
  if (!m) return m;
  auto vt = m.bo->NewVT(cols, rows);
  vt->DatTraLoi(hooks.traLoi);
  vt->DatPhatLai(hooks.phatLai);
  auto hong = hooks.hong;
  vt->DatHong([key, hong] {
    // The emulator's thread must not wait for the fall-back and its redraw.
    if (hong) safego::Go("roiTerm/" + key, hong);
  });
  out.xvVT = vt;
  out.doiMan = std::make_shared<gotmux::Signal>();
  out.gscr = gotmux::Screen::NewScreenVT(vt, cols, rows);
  return m;
}

}  // namespace

xv::MoKQ moXV() { return MoXV(); }

void DatCoRodivaz(std::function<bool()> fn) {
  std::lock_guard lk(g_hookMu);
  g_coRodivaz = std::move(fn);
}
void DatBaoRoiTerm(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(g_hookMu);
  g_baoRoiTerm = std::move(fn);
}
void DatMoXV(std::function<xv::MoKQ()> fn) {
  std::lock_guard lk(g_hookMu);
  g_moXV = std::move(fn);
}
void DatCoNodeXV(std::function<bool()> fn) {
  std::lock_guard lk(g_hookMu);
  g_coNodeXV = std::move(fn);
}
void DatTaiNodeThat(std::function<Status()> fn) {
  std::lock_guard lk(g_hookMu);
  g_taiNodeThat = std::move(fn);
}
void DatTimNode(std::function<std::optional<std::string>()> fn) {
  std::lock_guard lk(g_hookMu);
  g_timNode = std::move(fn);
}
void DatNodeVerCua(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lk(g_hookMu);
  g_nodeVerCua = std::move(fn);
}
void DatDongHoTai(std::function<std::chrono::steady_clock::time_point()> fn) {
  std::lock_guard lk(g_hookMu);
  g_dongHoTai = std::move(fn);
}

void BaoRoiTerm(const std::string& lyDo) {
  if (auto f = Hook(g_baoRoiTerm)) f(lyDo);
}

Result<std::string> timNodeXV() {
  if (auto tim = Hook(g_timNode)) {
    if (auto p = tim(); p && !p->empty() && Major(NodeVerCua(*p)) >= xv::kMinNode) return *p;
  }
  // The emulator process checks the version itself when it starts.
  return execx::TimLenh("node");
}

void TaiNodeNeuThieu() {
  if (CoNodeXV()) return;
  std::lock_guard lk(g_taiMu);
  if (g_dang || (g_loiLuc && NowTai() - *g_loiLuc < taiNodeCho)) return;
  g_dang = true;
  safego::Go("tai-node", [] {
    auto tai = Hook(g_taiNodeThat);
    Status st = tai ? tai() : Status(Err("không có cách tải Node"));
    std::lock_guard xong(g_taiMu);
    g_dang = false;
    if (!st && st.error().is(KindChuaDangNhap)) {
      logx::Printf("screenflow: chưa đăng nhập, chưa tải Node (phiên sau thử lại)");
      return;
    }
    if (!st) {
      g_loiLuc = NowTai();
      logx::Printf("screenflow: tải Node lỗi: {} (thử lại sau {})", st.error().msg,
                   xv::DurText(std::chrono::duration_cast<std::chrono::milliseconds>(taiNodeCho)));
      return;
    }
    g_loiLuc.reset();
    logx::Printf("screenflow: đã tải Node, phiên mới chạy gom");
  });
}

bool taiNodeDang() {
  std::lock_guard lk(g_taiMu);
  return g_dang;
}

bool taiNodeHong() {
  std::lock_guard lk(g_taiMu);
  return g_loiLuc.has_value();
}

std::string lyDoXV(const xv::MoKQ& loi) {
  if (!loi.khongCoNode) return "xv-hong";
  TaiNodeNeuThieu();
  return taiNodeHong() ? "tai-hong" : "khong-node";
}

ManHinhPhien DungMan(const std::string& key, const std::string& flow, int cols, int rows, const GomHooks& hooks) {
  ManHinhPhien out;
  std::string f = flow;
  if (f == "gom") {
    std::string lyDo;
    auto coRodivaz = Hook(g_coRodivaz);
    if (coRodivaz && !coRodivaz()) {
      lyDo = "thieu-rodivaz";
    } else if (auto m = MoGom(key, cols, rows, hooks, out); !m) {
      lyDo = lyDoXV(m);
      logx::Printf("agentspawn {}: gom không chạy được: {}", key, m.loi.msg);
    }
    if (!lyDo.empty()) {
      out = ManHinhPhien{};
      out.lyDoTerm = lyDo;
      logx::Printf("agentspawn {}: rơi về term (ly_do={})", key, lyDo);
      BaoRoiTerm(lyDo);
      f = "term";
    }
  }
  if (f != "gom") {
    out.emu = ManHinhAo::Moi(cols, rows);
    f = "term";
  }
  out.manHinh = f;
  return out;
}

bool XvPhatLai(xv::VT& vt, const std::string& key, std::string_view raw, int64_t rawN, bool coDoiTuRing, bool closed) {
  vt.PhatLai(raw, rawN);
  bool du = static_cast<int64_t>(raw.size()) == rawN;
  gomlog::Dong(fmt::format("conv={} nguon=xv-phat-lai raw={} rawN={} ring_du={} doi_co={}", key, raw.size(), rawN, du,
                           coDoiTuRing));
  return !closed && !(du && !coDoiTuRing);
}

std::shared_ptr<ManHinhAo> MoiTuRing(int cols, int rows, std::string_view ring) {
  auto emu = ManHinhAo::Moi(cols, rows);
  emu->Write(ring);
  return emu;
}

}  // namespace juv::manhinh
