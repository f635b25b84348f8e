#include "internal/server/features/terminal/rodivaz_view.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/logx/log.h"
#include "internal/rodivaz/rodivaz.h"
#include "internal/safego/tasks.h"
#include "internal/server/features/terminal/agent_ws_cells.h"
#include "internal/server/features/terminal/chan_man_hinh.h"

namespace juv::server {

using namespace std::chrono_literals;
using agentspawn::WSMessage;
namespace fs = std::filesystem;

namespace {

constexpr auto kNghiDoi = 30ms;  // a change waits this long and swallows the ones behind it
constexpr auto kMoiCach = 1s;    // new-output notices at most this often

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool nghiKhung(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool moChuot(const xv::Mode& m) { return !m.Mouse.empty() && m.Mouse != "none"; }

// Keeps lines [a, b) of the frame and their flags.
void giuDong(xv::KhungDai& k, size_t a, size_t b) {
  b = std::min(b, k.Lines.size());
  a = std::min(a, b);
  k.Lines = gotmux::Lines(k.Lines.begin() + static_cast<long>(a), k.Lines.begin() + static_cast<long>(b));
  if (k.Wrap.size() >= b) {
    k.Wrap = std::vector<bool>(k.Wrap.begin() + static_cast<long>(a), k.Wrap.begin() + static_cast<long>(b));
  } else {
    k.Wrap.clear();
  }
  if (!k.Alt) k.Dau += static_cast<int64_t>(a);
}

}  // namespace

// --- the connection's side ------------------------------------------------------

void khungKenh::dua(const WSMessage& m) {
  while (!xin.TryPut(m)) {
    if (xin.Closed()) return;
    (void)xin.TryTake();
  }
  (void)thuc.TryPut({});
}

// --- footer --------------------------------------------------------------------

xv::KhungDai chanKhung(chanDem* chan, const std::string& id, const xv::KhungDai& k) {
  return chanKhung(chan, id, xv::KhungDai(k));
}

xv::KhungDai chanKhung(chanDem* chan, const std::string& id, xv::KhungDai&& k) {
  xv::KhungDai out = std::move(k);
  if (!chan || chanTat() || out.Rows < 2 || out.Lines.empty()) return out;
  const int64_t n = static_cast<int64_t>(out.Lines.size());
  const int64_t day = out.Alt ? n - 1 : out.Song + out.Rows;
  if (out.Dau + n != day) return out;
  auto row = chan->cot(id, out.Cols);
  if (!row) return out;
  out.Lines.back() = *row;
  if (out.Wrap.size() == out.Lines.size()) {
    out.Wrap.back() = false;
    if (out.Wrap.size() >= 2) out.Wrap[out.Wrap.size() - 2] = false;
  }
  return out;
}

// --- the pump -------------------------------------------------------------------

void khungPump::viet(const std::string& pkt) {
  if (ghi) {
    ghi(pkt);
  } else if (ws) {
    (void)ws->Conn->WriteText(pkt);
  }
}

void khungPump::gui(xv::Goi goi) {
  goi.Seq = ++seq;
  viet(xv::ToJSON(goi));
}

void khungPump::song() {
  // The window stays where it was unless the terminal is another one, and
  // never holds more than nSong lines above the live screen. Only those are
  // asked for: under fast output the old top lies thousands of lines back.
  const bool neo = !ck.The.empty() && !ck.Alt;
  Result<xv::KhungDai> k = Err("");
  if (nSong > 0) {
    k = g(-nSong, -1);
    if (!k.ok()) return;
    if (neo && !k->Alt && k->The == ck.The && ck.Dau > k->Dau) {
      giuDong(*k, static_cast<size_t>(ck.Dau - k->Dau), k->Lines.size());
    }
  } else {
    k = neo ? g(ck.Dau, -1) : g(0, -1);
    if (neo && k.ok() && k->The != ck.The) k = g(0, -1);
    if (!k.ok()) return;
    int64_t du = k->Song - k->Dau;
    if (!k->Alt && du > 0 && du < static_cast<int64_t>(k->Lines.size())) {
      giuDong(*k, static_cast<size_t>(du), k->Lines.size());
    }
  }
  xv::KhungDai f = std::move(*k);
  f = chanKhung(chan, id, std::move(f));
  if (kx) kx->chuot = moChuot(f.M);
  auto r = xv::SinhGoiVua(ck, std::move(f), xv::kTranGoi);
  ck = std::move(r.chuKy);
  if (r.goi) gui(std::move(*r.goi));
}

void khungPump::veSong() {
  cu = false;
  nSong = kSongMacDinh;
  ck = xv::ChuKy{};
  song();
}

void khungPump::xinKhung(const WSMessage& m) {
  if (!m.Truoc || m.The != ck.The) return veSong();
  const int64_t buoc = m.N >= 1 && m.N <= kXinToiDa ? m.N : kSongMacDinh;
  int64_t tu = *m.Truoc - buoc;
  if (tu < 1) tu = 0;
  auto k = g(tu, kXinToiDa + 1);
  if (!k.ok() || k->The != m.The || k->Alt) return veSong();
  xv::KhungDai f = std::move(*k);
  const int64_t n = static_cast<int64_t>(f.Lines.size());
  if (n <= kXinToiDa && f.Dau + n == f.Song + f.Rows) {
    // Scrolled back down to live, with a larger window.
    cu = false;
    nSong = f.Song - f.Dau;
    f = xv::CatVua(chanKhung(chan, id, std::move(f)), xv::kTranGoi, false);
    nSong = f.Song - f.Dau;
    if (kx) kx->chuot = moChuot(f.M);
    auto full = xv::GoiDay(f, false);
    ck = std::move(full.chuKy);
    gui(std::move(full.goi));
    return;
  }
  giuDong(f, 0, kXinToiDa);
  f = xv::CatVua(f, xv::kTranGoi, true);
  cu = true;
  auto full = xv::GoiDay(f, true);
  ck = std::move(full.chuKy);
  gui(std::move(full.goi));
  moi.the = f.The;
  moi.goc = f.Goc;
  moi.song = f.Song;
}

std::chrono::milliseconds khungPump::baoMoi() {
  auto k = g(0, 0);
  if (!k.ok()) return 0ms;
  if (k->The == moi.the && k->Goc == moi.goc && k->Song == moi.song) return 0ms;
  auto now = std::chrono::steady_clock::now();
  if (moiT != std::chrono::steady_clock::time_point{} && now - moiT < kMoiCach) {
    auto con = std::chrono::ceil<std::chrono::milliseconds>(kMoiCach - (now - moiT));
    return std::max(con, 1ms);
  }
  moi.the = k->The;
  moi.goc = k->Goc;
  moi.song = k->Song;
  moiT = now;
  viet(dump(nlohmann::ordered_json{{"goc", k->Goc}, {"song", k->Song}, {"the", k->The}, {"type", "rodivaz_moi"}}));
  return 0ms;
}

void rodivazKhungPump(std::stop_token outer, std::shared_ptr<wsGate> ws, const std::string& id,
                      std::shared_ptr<rodivaz::Session> sess, chanDem* chan, khungKenh& kx,
                      std::function<void(const std::string&)> ghi) {
  auto own = std::make_shared<std::stop_source>();
  std::stop_callback follow(outer, [own] { own->request_stop(); });
  std::stop_token stop = own->get_token();

  khungPump p;
  p.g = [sess](int64_t from, int count) { return sess->ChupDai(from, count); };
  p.ws = std::move(ws);
  p.ghi = std::move(ghi);
  p.id = id;
  p.chan = chan;
  p.kx = &kx;
  p.nSong = kSongMacDinh;

  // What the forwarders saw; they only poke the pump's wake queue.
  struct Co {
    std::atomic<bool> doi{false}, chan{false}, het{false};
  };
  auto co = std::make_shared<Co>();
  rodivaz::DoiManSub sub = sess->DoiMan();
  auto tasks = std::make_shared<safego::TaskGroup>();
  struct End {
    std::shared_ptr<std::stop_source> own;
    rodivaz::DoiManSub& sub;
    std::shared_ptr<safego::TaskGroup> tasks;
    ~End() {
      own->request_stop();
      if (sub.cancel) sub.cancel();
      if (sub.changes) sub.changes->Close();
      tasks->Stop();
    }
  } end{own, sub, tasks};
  khungKenh* kp = &kx;
  tasks->Go("agent_handlers/rodivazKhung/doi", [q = sub.changes, co, kp] {
    while (q && q->Take()) {
      co->doi = true;
      (void)kp->thuc.TryPut({});
    }
  });
  tasks->Go("agent_handlers/rodivazKhung/het", [d = sub.done, co, kp, stop] {
    if (d && d->Wait(stop)) {
      co->het = true;
      (void)kp->thuc.TryPut({});
    }
  });
  if (chan) {
    // Taken before the first frame asks for the footer: a fetch that ends
    // before this watcher runs still wakes it.
    tasks->Go("agent_handlers/rodivazKhung/chan", [chan, id, co, kp, stop, doi = chan->Doi(id)]() mutable {
      for (;;) {
        if (!doi || !doi->Wait(stop)) return;
        co->chan = true;
        (void)kp->thuc.TryPut({});
        doi = chan->Doi(id);
      }
    });
  }

  p.song();
  std::optional<std::chrono::steady_clock::time_point> hen;  // the new-output timer
  while (!stop.stop_requested()) {
    auto han = hen ? *hen : std::chrono::steady_clock::now() + 1h;
    (void)kx.thuc.TakeUntil(han, stop);
    if (stop.stop_requested()) return;
    bool buoc4 = false;
    if (hen && std::chrono::steady_clock::now() >= *hen) {
      hen.reset();
      buoc4 = true;
    }
    while (auto m = kx.xin.TryTake()) p.xinKhung(*m);
    if (co->het) {
      if (!p.cu) p.song();
      return;
    }
    if (co->doi.exchange(false)) buoc4 = true;
    if (co->chan.exchange(false)) buoc4 = true;
    if (!buoc4) continue;
    if (!nghiKhung(stop, kNghiDoi)) return;
    co->doi = false;
    if (p.cu) {
      auto cho = p.baoMoi();
      if (cho > 0ms && !hen) hen = std::chrono::steady_clock::now() + cho;
    } else {
      p.song();
    }
  }
}

// --- prompt jumps ---------------------------------------------------------------

std::string noiO(const gotmux::Row& row) {
  std::string out;
  for (const auto& c : row) out += c.T.empty() ? std::string(" ") : c.T;
  return out;
}

int64_t chonMoc(const std::vector<std::string>& lines, int64_t first, int64_t tu, bool forward) {
  const int64_t rel = tu - first;
  const std::vector<int> moc = rodivaz::mocPrompt(lines);
  if (forward) {
    for (int i : moc)
      if (i > rel) return first + i;
  } else {
    for (auto it = moc.rbegin(); it != moc.rend(); ++it)
      if (*it < rel) return first + *it;
  }
  return -1;
}

std::pair<bool, int64_t> gotmuxNhay(gotmux::Screen& scr, int64_t tu, bool forward) {
  gotmux::Snapshot snap = scr.Snapshot();
  if (snap.Alt) return {false, -1};
  const int64_t end = snap.HBase + snap.Hist;
  int64_t a = snap.HBase;
  std::vector<std::string> run;
  std::optional<int64_t> start;
  while (a < end) {
    gotmux::HistoryChunk h = scr.HistoryRangeAbs(a, static_cast<int>(std::min<int64_t>(end - a, 1 << 20)));
    if (h.Lines.empty()) {
      if (a < h.HBase) {
        run.clear();
        start.reset();
        a = h.HBase;
        continue;
      }
      break;
    }
    const int64_t from = static_cast<int64_t>(h.From) + h.HBase;
    if (!start) {
      start = from;
    } else {
      const int64_t runEnd = *start + static_cast<int64_t>(run.size());
      if (from < runEnd) break;
      if (from > runEnd) {
        run.clear();
        start = from;
      }
    }
    for (const auto& row : h.Lines) run.push_back(noiO(row));
    a = from + static_cast<int64_t>(h.Lines.size());
  }
  std::vector<std::string> lines;
  int64_t first = end;
  if (!start) {
    for (const auto& row : snap.Cells) lines.push_back(noiO(row));
  } else if (*start + static_cast<int64_t>(run.size()) == end) {
    lines = std::move(run);
    for (const auto& row : snap.Cells) lines.push_back(noiO(row));
    first = *start;
  } else {
    lines = std::move(run);
    first = *start;
  }
  int64_t d = chonMoc(lines, first, tu, forward);
  return {d >= 0, d};
}

std::string goiNhayCell(int64_t dong, const std::string& text) {
  return dump(nlohmann::ordered_json{{"dong", dong}, {"text", text}, {"tim", dong >= 0}, {"type", "gotmux_nhay"}});
}

std::string goiNhayKhung(int64_t dong, const std::string& text, const std::string& the) {
  return dump(nlohmann::ordered_json{
      {"dong", dong}, {"text", text}, {"the", the}, {"tim", dong >= 0}, {"type", "rodivaz_nhay"}});
}

// --- view settings ---------------------------------------------------------------

std::string khoCoTay::duong() const {
  if (!path_.empty()) return path_;
  auto dir = config::Dir();
  if (!dir.ok() || dir->empty()) return "";
  return *dir + "/rodivaz-co.json";
}

namespace {

std::string maHoa(const std::map<std::string, std::string>& m) {
  nlohmann::json j = nlohmann::json::object();  // std::map: sorted keys
  for (const auto& [k, v] : m) j[k] = nlohmann::json{{"cuon", v}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void khoCoTay::napNeu() {
  if (nap_) return;
  nap_ = true;
  m_.clear();
  const std::string p = duong();
  if (p.empty()) return;
  std::ifstream in(p, std::ios::binary);
  if (!in) return;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(body, nullptr, false);
  std::string loi;
  if (j.is_discarded()) {
    loi = "JSON không đọc được";
  } else if (!j.is_null() && !j.is_object()) {
    loi = "không phải đối tượng";
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (!v.is_object() && !v.is_null()) {
        loi = "mục " + k + " không phải đối tượng";
        break;
      }
      std::string cuon;
      if (v.is_object()) {
        auto it = v.find("cuon");
        if (it != v.end() && !it->is_null()) {
          if (!it->is_string()) {
            loi = "cuon của " + k + " không phải chuỗi";
            break;
          }
          cuon = it->get<std::string>();
        }
      }
      if (!cuon.empty()) m_[k] = cuon;
    }
  }
  if (!loi.empty()) {
    m_.clear();
    hong_ = true;
    logx::Printf("rodivaz-co.json hỏng, bỏ qua: {}", loi);
    return;
  }
  if (maHoa(m_) != body) {
    if (auto st = ghi(); st.ok()) {
      logx::Line("rodivaz-co.json: đã bỏ ép cỡ cũ");
    } else {
      logx::Printf("rodivaz-co.json: bỏ ép cỡ cũ lỗi ghi: {}", st.error().msg);
    }
  }
}

Status khoCoTay::ghi() {
  const std::string p = duong();
  if (p.empty()) return Err("không có thư mục cấu hình");
  std::error_code ec;
  fs::path dir = fs::path(p).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Err(ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  if (hong_) {
    // The unreadable file is kept aside, not lost.
    fs::copy_file(p, p + ".bak-" + std::to_string(std::time(nullptr)), fs::copy_options::overwrite_existing, ec);
    if (!ec) hong_ = false;
  }
  const std::string tmp = p + ".tmp";
  const std::string body = maHoa(m_);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Err("không ghi được " + tmp);
    ::chmod(tmp.c_str(), 0600);
    out << body;
    out.flush();
    if (!out) return Err("không ghi được " + tmp);
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Err("không thay được " + p);
  }
  return Status::Ok();
}

bool khoCoTay::Cung(const std::string& conv) {
  std::lock_guard l(mu_);
  napNeu();
  auto it = m_.find(conv);
  return it != m_.end() && it->second == "cung";
}

Status khoCoTay::DatCuon(const std::string& conv, bool fixed) {
  std::lock_guard l(mu_);
  napNeu();
  if (fixed) {
    m_[conv] = "cung";
  } else {
    m_.erase(conv);
  }
  return ghi();
}

khoCoTay& gmCo() {
  static khoCoTay k;
  return k;
}

namespace {

struct soXem {
  std::mutex mu;
  uint64_t next = 0;
  std::map<std::string, std::map<uint64_t, xemRodivaz>> m;
};
soXem& soXemRodivaz() {
  static soXem s;
  return s;
}

}  // namespace

std::function<void()> dangKyXemRodivaz(const std::string& id, std::stop_token ctx, std::shared_ptr<wsGate> ws) {
  soXem& s = soXemRodivaz();
  uint64_t n = 0;
  {
    std::lock_guard l(s.mu);
    n = ++s.next;
    s.m[id][n] = xemRodivaz{std::move(ctx), std::move(ws)};
  }
  return [id, n] {
    soXem& so = soXemRodivaz();
    std::lock_guard l(so.mu);
    auto it = so.m.find(id);
    if (it == so.m.end()) return;
    it->second.erase(n);
    if (it->second.empty()) so.m.erase(it);
  };
}

std::vector<xemRodivaz> xemCua(const std::string& id) {
  soXem& s = soXemRodivaz();
  std::lock_guard l(s.mu);
  std::vector<xemRodivaz> out;
  auto it = s.m.find(id);
  if (it != s.m.end())
    for (const auto& [n, x] : it->second) out.push_back(x);
  return out;
}

std::vector<std::string> chatCoXemRodivaz() {
  soXem& s = soXemRodivaz();
  std::lock_guard l(s.mu);
  std::vector<std::string> out;
  for (const auto& [id, set] : s.m) out.push_back(id);
  return out;
}

std::string goiCoTay(const std::string& id, uint16_t cols, uint16_t rows, const std::string& ghimJSON) {
  nlohmann::ordered_json j;
  j["ap"] = nlohmann::ordered_json{{"cols", cols}, {"rows", rows}};
  j["cuon"] = gmCo().Cung(id) ? "cung" : "mem";
  auto g = nlohmann::ordered_json::parse(ghimJSON, nullptr, false);
  j["ghim"] = g.is_discarded() ? nlohmann::ordered_json() : g;
  j["nhay"] = true;
  j["type"] = "rodivaz_co";
  return dump(j);
}

}  // namespace juv::server
