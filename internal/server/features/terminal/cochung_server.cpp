// The terminal feature's life and its side of the shared terminal size: the
// pinned-machine provider, the cloud access of the pinned-machine record, the
// handling of the terminal socket's "resize_claim" and "rodivaz_ghim"
// messages, and the delayed tasks joined at stop.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include "internal/agentspawn/manager.h"
#include "internal/auth/client.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "internal/server/features/terminal/chan_man_hinh.h"
#include "internal/server/features/terminal/rodivaz_view.h"
#include "internal/server/features/terminal/terminal.h"

namespace juv::server {

namespace {

constexpr const char* kModuleGhim = "__rodivaz_ghim";

// The longest prefix of at most n bytes that does not split a UTF-8 sequence.
std::string catByte(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::pair<std::string, bool> ghimMayHienTai(FrameView& fv, khoGhimMay& kho) {
  if (!fv.rodivazBat()) return {"", false};
  auto gt = kho.Lay();
  if (!gt || gt->may.empty()) return {"", false};
  return {gt->may, true};
}

std::vector<std::string> runningIDs(Services& s) {
  if (s.sessionRunningIDs) return s.sessionRunningIDs();
  return {};
}

int64_t unixGiay() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long a departed viewer's size counts: JUV_CO_MA_CON_MS (milliseconds,
// 1 to 3600000) shortens it for tests; anything else keeps kCoMaCon.
std::chrono::milliseconds maConTuEnv() {
  const char* v = std::getenv("JUV_CO_MA_CON_MS");
  if (!v || !*v) return kCoMaCon;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 3600000) return kCoMaCon;
  return std::chrono::milliseconds(n);
}

// The re-apply runs a little after the departed size's end, so the arbiter
// has dropped it by then.
constexpr std::chrono::milliseconds kMaHetTre{50};

}  // namespace

int DemNguoiXem::soNguoiXem(const std::string& key, int change) {
  std::lock_guard l(mu_);
  int n = bang_[key] + change;
  if (n > 0) {
    bang_[key] = n;
    return n;
  }
  bang_.erase(key);
  return 0;
}

Terminal::Terminal(Services& s, ConvSessions& convs, PromptBox& prompt, FrameView& frame)
    : s_(s), convs_(convs), prompt_(prompt), frame_(&frame), chan_(chanMHCloud(s.cloud)) {
  coChung_.SetGhimMay([this] { return ghimMayHienTai(*frame_, gmGhim_); });
  coChung_.SetMaCon(maConTuEnv());
  gmGhim_.SetCloud(ghimDocCloud,
                   [this](const std::optional<std::string>& raw) -> auth::TrangThai { return ghimGhiCloud(raw); });
  apCoTayThongBao = [](Terminal& t, const std::vector<std::string>& keys) {
    std::set<std::string> ids(keys.begin(), keys.end());
    if (keys.size() != 1)
      for (auto& id : chatCoXemRodivaz()) ids.insert(id);
    t.phatCoTay(ids);
  };
  sau("server/napGhimMay", std::chrono::milliseconds(0), [this] { (void)gmGhim_.NapNeu(CoClock::now(), true); });
}

Terminal::~Terminal() { stop(); }

void Terminal::stop() {
  std::list<Viec> all;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    all.swap(viec_);
  }
  cv_.notify_all();
  for (auto& v : all)
    if (v.t.joinable()) v.t.join();
}

void Terminal::donViecXong() {
  for (auto it = viec_.begin(); it != viec_.end();) {
    if (!it->xong) {
      ++it;
      continue;
    }
    if (it->t.joinable()) it->t.join();
    it = viec_.erase(it);
  }
}

void Terminal::sau(const std::string& name, std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (stopping_) return;
  donViecXong();
  auto& v = viec_.emplace_back();
  v.t = std::thread([this, &v, name, delay, fn = std::move(fn)] {
    bool chay;
    {
      std::unique_lock lk(mu_);
      chay = !cv_.wait_for(lk, delay, [&] { return stopping_; });
    }
    if (chay) safego::Run(name, fn);
    std::lock_guard lk(mu_);
    v.xong = true;
  });
}

void Terminal::apLaiCoKhiMaHet(const std::string& key, CoTime den) {
  {
    std::lock_guard l(maMu_);
    // A wait that ends sooner goes on to this one when it is done.
    if (auto it = choMa_.find(key); it != choMa_.end() && it->second <= den) return;
    choMa_[key] = den;
  }
  auto con = std::chrono::duration_cast<std::chrono::milliseconds>(den - CoClock::now());
  sau("agent_handlers/maHetHan", std::max(con, std::chrono::milliseconds(0)) + kMaHetTre,
      [this, key, den] { maHet(key, den); });
}

void Terminal::maHet(const std::string& key, CoTime den) {
  {
    std::lock_guard l(maMu_);
    auto it = choMa_.find(key);
    if (it == choMa_.end() || it->second != den) return;
    choMa_.erase(it);
  }
  const CoTime now = CoClock::now();
  agentspawn::Manager* m = s_.agentParts.spawn.get();
  CoKichThuoc co = coChung_.EffNow(key, now);
  if (m && co.du()) {
    auto [oc, orow] = m->Size(key);
    if ((oc != co.cols || orow != co.rows) && m->ResizeTu(key, "bong-het:ma-het-han", co.cols, co.rows).ok())
      logx::Printf("[do-co] conv {} hết giữ cỡ người xem đã rời: {}x{} → {}x{}", key, oc, orow, co.cols, co.rows);
  }
  if (auto next = coChung_.MaDenSom(key, now)) apLaiCoKhiMaHet(key, *next);
}

// The feature-day state and its cloud report belong to the usage feature;
// until it is there the first use of a day is logged.
void Terminal::baoTinhNangNgay(const std::string& ten, const std::string& lyDo) {
  static const std::set<std::string> names{"gotmux", "rodivaz", "term", "term-loi"};
  if (!names.count(ten)) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string hom = fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::lock_guard l(ngayMu_);
  if (ngay_[ten] == hom) return;
  ngay_[ten] = hom;
  logx::Printf("tinh-nang: {} ngày {}{}", ten, hom, lyDo.empty() ? "" : " (" + lyDo + ")");
}

auth::KetQua<std::string> ghimDocCloud() {
  auto t = auth::LoadToken();
  if (!t.ok()) return t.error();
  auto doc = auth::GetSettingsV(t->AccessToken);
  if (!doc.ok()) return doc.error();
  std::string ban = TrimSpace(doc->ban);
  if (ban.empty()) return std::string();
  auto j = nlohmann::json::parse(ban, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return auth::LoiKhac("cấu hình trên máy chủ không đọc được");
  if (j.is_null()) return std::string();
  auto mit = j.find("modules");
  if (mit == j.end() || mit->is_null()) return std::string();
  if (!mit->is_object()) return auth::LoiKhac("cấu hình trên máy chủ không đọc được: modules không phải object");
  auto it = mit->find(kModuleGhim);
  if (it == mit->end()) return std::string();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

auth::TrangThai Terminal::ghimGhiCloud(const std::optional<std::string>& raw) {
  std::optional<nlohmann::json> val;
  if (raw && !TrimSpace(*raw).empty()) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded()) return auth::LoiKhac("ghim máy: JSON không hợp lệ");
    val = std::move(j);
  }
  auto st = s_.settingsSuaModule(
      kModuleGhim,
      [&val](const std::optional<nlohmann::json>&) -> auth::KetQua<std::optional<nlohmann::json>> { return val; });
  if (!st.ok()) return st.error();
  return auth::OkTT();
}

std::pair<std::string, bool> Terminal::ghimMayCuaServer() { return ghimMayHienTai(*frame_, gmGhim_); }

KetQuaXuLyGhim Terminal::xuLyGhim(const std::string& key, uint64_t viewer, const agentspawn::WSMessage& msg,
                                  CoTime now) {
  const std::string owner = catByte(TrimSpace(msg.Owner), kGhimOwnerMax);
  if (owner.empty()) return {coChung_.EffNow(key, now), false};
  if (msg.Op == "bo") return {coChung_.BoGhim(key, owner, now).co, false};
  if (msg.Op == "resume") {
    auto r = coChung_.Resume(key, viewer, owner, msg.Cols, msg.Rows, now);
    return {r.co, r.resumed};
  }
  auto g = coChung_.Ghim(key, viewer, owner, msg.Cols, msg.Rows, now);
  return {g.co, g.co.du()};
}

agentspawn::WSMessage tinGhim(const KetQuaXuLyGhim& kq, const std::string& reqID) {
  agentspawn::WSMessage m;
  m.Type = "ghim";
  m.Code = kq.on ? "on" : "off";
  m.Cols = kq.co.cols;
  m.Rows = kq.co.rows;
  m.ReqID = reqID;
  return m;
}

agentspawn::WSMessage tinResizeOk(CoKichThuoc co, const std::string& reqID) {
  agentspawn::WSMessage m;
  m.Type = "resize_ok";
  m.Proto = 1;
  m.Cols = co.cols;
  m.Rows = co.rows;
  m.ReqID = reqID;
  return m;
}

void Terminal::apCoTay(const std::vector<std::string>& keys, const std::string& label) {
  const CoTime now = CoClock::now();
  agentspawn::Manager* m = s_.agentParts.spawn.get();
  for (const auto& key : keys) {
    CoKichThuoc co = coChung_.EffNow(key, now);
    if (!co.du() || !m) continue;
    if (m->ResizeTu(key, label, co.cols, co.rows).ok())
      logx::Printf("[do-co] conv {} ⚙ rodivaz: {}x{}", key, co.cols, co.rows);
  }
  if (apCoTayThongBao) apCoTayThongBao(*this, keys);
}

void Terminal::rodivazGhim(const agentspawn::WSMessage& msg, const GuiLoiGoi& guiLoi) {
  const CoTime now = CoClock::now();
  auto r = apGhimMay(gmGhim_.Lay(), msg, unixGiay());
  if (!r.loi.empty()) {
    if (guiLoi) guiLoi("rodivaz_ghim_sai", "Gói ghim cỡ không hợp lệ");
    return;
  }
  if (r.doi) {
    if (auto st = gmGhim_.Dat(r.gt, now); !st.ok()) {
      logx::Printf("rodivaz ghim lưu cloud: {}", st.error().msg);
      if (guiLoi) guiLoi("rodivaz_ghim_luu", "Chưa lưu được ghim lên cloud — thử lại");
      return;
    }
  }
  apCoTay(runningIDs(s_), "ghim📌");
}

void Terminal::napGhimKhiMo() {
  if (gmGhim_.NapNeu(CoClock::now(), false)) apCoTay(runningIDs(s_), "ghim📌");
}

}  // namespace juv::server
