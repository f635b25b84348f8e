#include "internal/server/features/terminal/agent_ws.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/httpd/websocket.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/features/terminal/chan_man_hinh.h"
#include "internal/server/features/terminal/cochung.h"
#include "internal/server/features/terminal/rodivaz_view.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/features/terminal/ws_hello.h"
#include "platform/platform.h"

namespace juv::server {

std::chrono::milliseconds ghiWSToiDa() {
  const char* v = std::getenv("JUV_TERM_WS_WRITE_MS");
  long long ms = 0;
  if (v && *v) {
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, ms);
    if (ec == std::errc() && p == end && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kGhiWSToiDa;
}

namespace {

using namespace std::chrono_literals;
using agentspawn::WSMessage;

constexpr auto kHelloCells = 400ms;
constexpr auto kHelloTerm = 2s;
constexpr auto kHelloHua = 5s;   // the browser promised a hello (?h=1)
constexpr auto kChoNhip = 50ms;  // how often the wait loop looks at its other events
constexpr auto kChoTacVu = 5s;   // how long the clean-up waits for the socket's tasks
const std::string kNonceProto = "juv-nonce.";

// --- small helpers ---------------------------------------------------------------

bool soDuong(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
  int64_t v = std::stoll(s);
  if (v <= 0) return false;
  *out = v;
  return true;
}

bool cungBiMat(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

bool co(const std::vector<std::string>& caps, std::string_view c) {
  return std::find(caps.begin(), caps.end(), c) != caps.end();
}

// The leader-rights gate for an agent acting on a conversation. Teams and
// their job boards are not here yet, so an agent may only watch its own
// conversation; any other is refused the way the gate refuses.
bool quyenTiem(ResponseWriter& w, int64_t dich, const std::string& convCuaKhoa) {
  if (convCuaKhoa == std::to_string(dich)) return true;
  writeJSON(w, 403,
            nlohmann::ordered_json{{"ok", false},
                                   {"code", "chat_thuoc_doi"},
                                   {"error", "agent không có quyền với chat này"},
                                   {"leader", 0},
                                   {"slug", ""},
                                   {"dich", dich}});
  return false;
}

// Input with a line break may be the first prompt of a fresh session: look
// for the session id the agent chose and record it. The callback can come
// after the socket ended, so it keeps the gate alive, not the connection.
void thuTimPhien(AgentWSConn& c) {
  auto* agents = c.t.services().agentParts.agents.get();
  if (!agents) return;
  int64_t conv = 0;
  auto [end, ec] = std::from_chars(c.key.data(), c.key.data() + c.key.size(), conv);
  if (ec != std::errc() || end != c.key.data() + c.key.size() || conv < 0) conv = 0;
  ConvSessions* convs = &c.t.convs();
  std::shared_ptr<wsGate> gate = c.gate;
  agents->TryResolveAfterPrompt(c.key, [convs, gate, conv](const std::string& sid, const std::string& cwd) {
    convs->setConvSession(conv, sid, cwd, "resolve-enter");
    WSMessage m;
    m.Type = "session_id";
    m.Text = sid;
    if (auto e = agentspawn::EncodeWSMessage(m); e.ok() && gate) (void)gate->Write(*e);
  });
}

// The socket read as the hello wait sees it.
struct DocWS : wsDoc {
  std::shared_ptr<httpd::WebSocket> ws;
  explicit DocWS(std::shared_ptr<httpd::WebSocket> w) : ws(std::move(w)) {}
  Result<httpd::WSMessage> Read() override { return ws->Read(); }
};

// Background tasks of one socket; the clean-up waits for them.
struct TacVu : std::enable_shared_from_this<TacVu> {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void chay(const std::string& name, std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      ++n;
    }
    // The task keeps the counter alive even when the clean-up stopped waiting.
    safego::Go(name, [self = shared_from_this(), name, fn = std::move(fn)] {
      safego::Run(name, fn);  // a crash is reported, and the count still goes down
      std::lock_guard l(self->mu);
      --self->n;
      self->cv.notify_all();
    });
  }
  bool cho(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return n == 0; });
  }
};

agentspawn::Manager* phienQL(AgentWSConn& c) { return c.t.services().agentParts.spawn.get(); }

// --- the browser's messages --------------------------------------------------------

void tinHello(AgentWSConn& c, const WSMessage& m) {
  if (co(m.Caps, "slash")) c.slash = true;
}

void tinInput(AgentWSConn& c, const WSMessage& m) { nhapWS(c, m, true); }

void tinKey(AgentWSConn& c, const WSMessage& m) {
  if (!c.haiCheDoCells() || m.Text.empty()) return;
  if (auto* sm = phienQL(c)) (void)sm->SendKeyName(c.key, m.Text);
}

void tinPaste(AgentWSConn& c, const WSMessage& m) {
  if (!c.haiCheDoCells() || m.Text.empty()) return;
  if (auto* sm = phienQL(c)) (void)sm->PasteText(c.key, m.Text);
}

void tinResize(AgentWSConn& c, const WSMessage& m) { doiCoWS(c, m); }

void tinHistory(AgentWSConn& c, const WSMessage& m) {
  if (c.mode != AgentWSConn::CheDo::kCells || !c.scr) return;
  gotmux::HistoryChunk h = m.Abs ? c.scr->HistoryRangeAbs(m.From, m.N) : c.scr->HistoryRange(m.From, m.N);
  (void)c.gate->Write(FitHistoryPacket(h).first);
}

void tinScreenAck(AgentWSConn&, const WSMessage&) {}

void tinResizeClaim(AgentWSConn& c, const WSMessage& m) {
  auto g = c.t.xuLyGhim(c.key, c.viewer, m);
  auto* sm = phienQL(c);
  if (g.co.du() && sm) {
    auto [oc, orow] = sm->Size(c.key);
    if (sm->ResizeTu(c.key, "ghim⟳:" + m.Op, g.co.cols, g.co.rows).ok() && (oc != g.co.cols || orow != g.co.rows))
      logx::Printf("[do-co] conv {} {}: {}x{} → {}x{}", c.key, m.Op, oc, orow, g.co.cols, g.co.rows);
  }
  (void)c.gui(tinGhim(g, m.ReqID));
  if (c.haiCheDoCells() && g.co.du()) (void)c.gui(tinResizeOk(g.co, m.ReqID));
}

// The prompt box's message, handed to the prompt feature with what it needs
// of the socket.
void tinPromptWS(AgentWSConn& c, const WSMessage& m) {
  // The gate outlives the socket's tasks; a write after the end just fails.
  auto gui = [gate = c.gate](const std::string& msg) {
    if (gate) (void)gate->Write(msg);
  };
  c.t.prompt().fromSocket(c.key, c.slash.load(), c.originTinCay, c.nguon.ToJSON(), std::move(gui), m);
}

// The frame view's messages count on a connection that gets cell packets,
// whose browser announced "rodivaz_cells", while the add-on is on.
bool khungBat(AgentWSConn& c) {
  return c.mode == AgentWSConn::CheDo::kCells && c.rodivazCells && c.kx && c.t.rodivazBat();
}

void tinGotmuxNhay(AgentWSConn& c, const WSMessage& m) {
  if (c.mode != AgentWSConn::CheDo::kCells || !c.gotmuxNhay || !c.scr || !m.Tu) return;
  if (m.Text != "truoc" && m.Text != "sau") return;
  auto [tim, dong] = gotmuxNhay(*c.scr, *m.Tu, m.Text == "sau");
  (void)c.gate->Write(goiNhayCell(tim ? dong : -1, m.Text));
}

void tinRodivazNhay(AgentWSConn& c, const WSMessage& m) {
  if (!khungBat(c) || !c.kx->bat || !m.Tu) return;
  c.t.rodivazNhayDai(c.gate, c.key, m);
}

void tinKhungXin(AgentWSConn& c, const WSMessage& m) {
  if (khungBat(c)) c.kx->dua(m);
}

void tinRodivazCuon(AgentWSConn& c, const WSMessage& m) {
  if (khungBat(c) && c.kx->bat && c.kx->chuot) c.t.rodivazCuon(c.key, m);
}

void tinRodivazCo(AgentWSConn& c, const WSMessage& m) {
  if (khungBat(c)) c.t.rodivazCo(c.key, m);
}

void tinRodivazGhim(AgentWSConn& c, const WSMessage& m) {
  if (!khungBat(c)) return;
  c.t.rodivazGhim(m, [gate = c.gate](const std::string& code, const std::string& text) {
    (void)gate->Write(errorPacket(code, text));
  });
}

// The "prompt" row is the prompt submission path.
constexpr DongTinWS kTinWS[] = {
    {"prompt", &tinPromptWS},
    {"hello", &tinHello},
    {"input", &tinInput},
    {"key", &tinKey},
    {"paste", &tinPaste},
    {"resize", &tinResize},
    {"history", &tinHistory},
    {"screen_ack", &tinScreenAck},
    {"resize_claim", &tinResizeClaim},
    {"gotmux_nhay", &tinGotmuxNhay},
    {"rodivaz_nhay", &tinRodivazNhay},
    {"rodivaz_khung_xin", &tinKhungXin},
    {"rodivaz_cuon", &tinRodivazCuon},
    {"rodivaz_co", &tinRodivazCo},
    {"rodivaz_ghim", &tinRodivazGhim},
};

// Early messages: input and resize are applied once attached, the rest is lost.
void tinSom(AgentWSConn& c, const WSMessage& m) {
  if (m.Type == "input") {
    nhapWS(c, m, false);
  } else if (m.Type == "resize") {
    doiCoWS(c, m);
  }
}

// A keystroke goes into the terminal straight from the socket's I/O thread
// when the terminal takes it at once; the rest of it, and every other
// message, goes to the socket's reader task, in order. Never waits: the
// terminal's write lock is only tried.
constexpr size_t kNhapNgayToiDa = 512;  // an "input" message of a few keys
bool nhapNgay(AgentWSConn& c, httpd::WSMessage& raw) {
  if (raw.binary || raw.data.size() > kNhapNgayToiDa) return false;
  if (raw.data.find(R"("input")") == std::string::npos) return false;
  auto m = agentspawn::DecodeWSMessage(raw.data);
  if (!m.ok() || m->Type != "input" || m->Data.empty()) return false;
  // A line break may start a fresh session's first prompt: the reader looks
  // for its id.
  if (m->Data.find_first_of("\r\n") != std::string::npos) return false;
  auto* w = c.t.services().agentParts.agents.get();
  if (!w) return false;
  auto n = w->TryWriteInput(c.key, m->Data);
  if (!n.ok() || *n == 0) return false;
  if (*n >= m->Data.size()) return true;
  WSMessage rest;
  rest.Type = "input";
  rest.Data = m->Data.substr(*n);
  auto e = agentspawn::EncodeWSMessage(rest);
  if (!e.ok()) return true;
  raw.data = std::move(*e);
  return false;
}

void xuLyTin(AgentWSConn& c, const httpd::WSMessage& raw) {
  auto m = agentspawn::DecodeWSMessage(raw.data);
  if (!m.ok()) return;
  if (m->Type.size() < 3 || m->Type.size() > 17) return;
  if (const DongTinWS* row = timTinWS(m->Type)) row->fn(c, *m);
}

// Raw output for the browser; an image replaces what the browser shows, so
// its terminal is reset first.
std::string goiRa(const agentspawn::OutChunk& ch) {
  if (!ch.image) return agentspawn::EncodeOutput(*ch.data).value_or("");
  std::string b =
      "\x1b"
      "c";
  b += *ch.data;
  return agentspawn::EncodeOutput(b).value_or("");
}

}  // namespace

// --- exported pieces -------------------------------------------------------------

bool slashOriginTinCay(const httpd::Request& r) {
  if (!r.header.Has("Origin")) return true;
  OriginParts o = parseOrigin(r.header.Get("Origin"));
  if (!o.ok || (o.scheme != "http" && o.scheme != "https")) return false;
  return slashHostTinCay(o.host) && slashHostTinCay(r.host);
}

const DongTinWS* timTinWS(std::string_view type) {
  for (const auto& row : kTinWS)
    if (row.type == type) return &row;
  return nullptr;
}

Status AgentWSConn::gui(const WSMessage& m) {
  auto s = agentspawn::EncodeWSMessage(m);
  if (!s.ok()) return s.error();
  return gate->Write(*s);
}

void nhapWS(AgentWSConn& c, const WSMessage& m, bool resolve) {
  if (m.Data.empty()) return;
  auto* w = c.t.services().agentParts.agents.get();
  Status st = w ? w->WriteInput(c.key, m.Data) : Status(agentspawn::ErrNotRunning);
  if (!st.ok()) return;
  if (resolve && m.Data.find_first_of("\r\n") != std::string::npos) thuTimPhien(c);
}

void doiCoWS(AgentWSConn& c, const WSMessage& m) {
  if (m.Cols == 0 || m.Rows == 0) return;
  auto* sm = phienQL(c);
  if (!sm) return;
  auto [oc, orow] = sm->Size(c.key);
  CoKichThuoc co = c.t.coChung().ReportMay(c.key, c.viewer, m.May, m.Cols, m.Rows, CoClock::now());
  std::string label = nguonXem(c.t.coChung(), c.key, c.viewer, m.May, c.t.soNguoiXem(c.key, 0));
  Status st = co.du() ? sm->ResizeTu(c.key, label, co.cols, co.rows) : Status(Err("chưa có cỡ"));
  if (st.ok() && (co.cols != oc || co.rows != orow)) {
    logx::Printf("[do-co] conv {} đổi cỡ {}x{} → {}x{} (xin {}x{}, {} người xem)", c.key, oc, orow, co.cols, co.rows,
                 m.Cols, m.Rows, c.t.soNguoiXem(c.key, 0));
  }
  if (c.haiCheDoCells()) (void)c.gui(tinResizeOk(co, m.ReqID));
}

// --- the handler -------------------------------------------------------------------

void Terminal::handleAgentWS(ResponseWriter& w, Request& r) {
  // The Origin rule has been applied by the middleware for every /ws/ path.
  if (!auth::LoadToken().ok()) {
    httpd::Error(w, "cần đăng nhập", 401);
    return;
  }
  const std::string key = r.PathValue("id");
  agentspawn::Manager* sm = s_.agentParts.spawn.get();

  // The caller proves itself before the upgrade: the page with its nonce,
  // or an agent with its own conversation's pass.
  const std::string pass = TrimSpace(r.header.Get("X-JUV-Conv-Key"));
  const std::string convCuaKhoa = pass.empty() ? "" : keyCuaGiay(s_, pass);
  if (!convCuaKhoa.empty()) {
    int64_t dich = 0;
    if (soDuong(key, &dich) && !quyenTiem(w, dich, convCuaKhoa)) return;
  } else if (!s_.wsLaGiaoDien(r)) {
    httpd::Error(w, "nguồn gọi không được phép", 403);
    return;
  }

  WSAcceptOptions ao = wsAcceptOptions();
  httpd::UpgradeOptions opts;
  opts.skipOriginCheck = ao.skipOriginCheck;
  opts.originPatterns = ao.originPatterns;
  const std::string want = s_.uiNonce.empty() ? "" : kNonceProto + s_.uiNonce;
  opts.selectSubprotocol = [want](const std::vector<std::string>& offered) -> std::string {
    if (want.empty()) return "";
    for (const auto& p : offered)
      if (cungBiMat(p, want)) return p;
    return "";
  };
  auto up = httpd::Upgrade(w, r, opts);
  if (!up.ok()) return;
  std::shared_ptr<httpd::WebSocket> ws(std::move(*up));
  ws->SetReadLimit(kTinWSToiDa);
  ws->SetWriteTimeout(ghiWSToiDa());

  std::shared_ptr<gotmux::Screen> scr = sm ? sm->GotmuxScreen(key) : nullptr;
  const std::string flow = sm ? sm->ManHinh(key) : "";

  auto c = std::make_shared<AgentWSConn>(*this, key);
  c->gate = std::make_shared<wsGate>(ws, scr);
  c->kx = std::make_shared<khungKenh>();
  c->nguon = docNguonGui(r);
  c->originTinCay = slashOriginTinCay(r);
  auto tasks = std::make_shared<TacVu>();
  struct DongCuoi {
    std::shared_ptr<httpd::WebSocket> ws;
    std::shared_ptr<AgentWSConn> c;
    std::shared_ptr<TacVu> tasks;
    ~DongCuoi() {
      c->stop.request_stop();
      ws->Close(1000, "bye");
      if (!tasks->cho(kChoTacVu)) logx::Printf("agent ws {}: tác vụ chưa dừng sau khi đóng", c->key);
    }
  } dongCuoi{ws, c, tasks};

  // Hello wait and mode.
  const bool hua = r.Query("h") == "1";
  HelloKetQua hello;
  auto doc = std::make_shared<DocWS>(ws);
  if (scr) {
    hello = choHelloCaps(c->stop.get_token(), doc, hua ? kHelloHua : kHelloCells);
    const auto& caps = hello.caps;
    c->slash = co(caps, "slash");
    bool cells = co(caps, "screen_cells") || (hua && caps.empty() && hello.pending);
    if (cells) {
      c->mode = AgentWSConn::CheDo::kCells;
      c->scr = scr;
      c->rodivazCells = co(caps, "rodivaz_cells");
      c->rodivazKhung = co(caps, "rodivaz_khung");
      c->gotmuxNhay = co(caps, "gotmux_nhay");
    } else {
      c->mode = AgentWSConn::CheDo::kRawLegacy;
      c->gate->boManHinh();
      logx::Printf("gotmux conv {}: client thiếu screen_cells → fallback raw (legacy)", key);
    }
  } else if (flow == "term") {
    hello = choHelloCaps(c->stop.get_token(), doc, hua ? kHelloHua : kHelloTerm);
    const auto& caps = hello.caps;
    c->slash = co(caps, "slash");
    if (co(caps, "screen_cells") && !co(caps, "term")) {
      c->mode = AgentWSConn::CheDo::kTermCu;
      c->gate->datChen([sm, key](std::string_view b) { sm->ChenChuHost(key, b); });
    } else {
      c->mode = AgentWSConn::CheDo::kRaw;
      c->snapshot = (!sm || sm->Recipes()->VtEmuBat()) && co(caps, "snapshot");
    }
  }

  // Only cell mode follows the session's switch of screen flow.
  std::shared_ptr<gotmux::Signal> doiMan;
  if (c->mode == AgentWSConn::CheDo::kCells && sm) {
    if (auto s = sm->phien(key)) {
      std::lock_guard l(s->mu);
      doiMan = s->doiMan;
    }
  }

  auto att = sm ? sm->Attach(key) : Result<agentspawn::Manager::Viewer>(agentspawn::ErrNotRunning);
  if (!att.ok()) {
    ws->Close(1008, attachCloseReason(Status(att.error())));
    return;
  }
  agentspawn::Manager::Viewer viewer = std::move(*att);

  // Clean-up runs in reverse: the shared size, the viewer count, the detach.
  struct Detach {
    std::function<void()> fn;
    ~Detach() {
      if (fn) fn();
    }
  } detach{viewer.detach};
  soNguoiXem(key, +1);
  struct BoDem {
    Terminal* t;
    std::string key;
    ~BoDem() { t->soNguoiXem(key, -1); }
  } boDem{this, key};
  c->viewer = coChung_.Join(key);
  struct RoiCo {
    Terminal* t;
    std::string key;
    uint64_t viewer;
    ~RoiCo() {
      const auto roi = t->coChung().LeaveMay(key, viewer, CoClock::now());
      if (roi.maDen != CoTime{}) t->apLaiCoKhiMaHet(key, roi.maDen);
      agentspawn::Manager* sm = t->services().agentParts.spawn.get();
      if (!sm) return;
      if (roi.laMay) {
        CoKichThuoc co = t->coChung().EffNow(key, CoClock::now());
        if (co.du()) (void)sm->ResizeTu(key, "bong-het:may📌-roi", co.cols, co.rows);
      }
      if (roi.laGhim) {
        // Dropped when the feature stops first.
        t->sau("agent_handlers/ghimHetHan", kCoGhimHetSau, [t = t, k = key] {
          agentspawn::Manager* m = t->services().agentParts.spawn.get();
          CoKichThuoc co = t->coChung().EffNow(k, CoClock::now());
          if (m && co.du()) (void)m->ResizeTu(k, "bong-het:ghim⟳-het-han", co.cols, co.rows);
        });
      }
    }
  } roiCo{this, key, c->viewer};

  const bool cells = c->mode == AgentWSConn::CheDo::kCells;
  auto [cols, rows] = sm->Size(key);
  WSMessage ready;
  ready.Type = "ready";
  ready.Cols = cols;
  ready.Rows = rows;
  ready.Slash = 1;
  ready.Screenflow = cells ? "gom" : "term";
  if (c->haiCheDoCells()) {
    ready.Mode = "gotmux";
    ready.Proto = 1;
  }
  (void)c->gui(ready);

  if (flow == "term" && sm->LyDoTerm(key).empty()) baoTinhNangNgay("term", "");

  // The mode's start.
  std::stop_source pumpStop;
  struct DungBom {
    std::stop_source& s;
    ~DungBom() { s.request_stop(); }
  } dungBom{pumpStop};
  std::stop_callback theoConn(c->stop.get_token(), [&pumpStop] { pumpStop.request_stop(); });
  struct BoXem {
    std::function<void()> fn;
    ~BoXem() {
      if (fn) fn();
    }
  } boXem;
  switch (c->mode) {
    case AgentWSConn::CheDo::kTermCu:
      tasks->chay("agent_handlers/termCuPump",
                  [stop = pumpStop.get_token(), gate = c->gate, key, sm] { termCuPump(stop, gate, key, *sm); });
      break;
    case AgentWSConn::CheDo::kCells:
      baoTinhNangNgay("gotmux", "");
      tasks->chay("agent_handlers/gotmuxPump", [stop = pumpStop.get_token(), gate = c->gate, key, scr,
                                                footer = &chan()] { gotmuxPump(stop, gate, key, scr, *footer); });
      if (c->rodivazCells && rodivazBat()) {
        // The settings first, then the connection counts among the viewers.
        (void)c->gate->Write(goiCoTayCua(key));
        boXem.fn = dangKyXemRodivaz(key, c->stop.get_token(), c->gate);
        tasks->chay("agent_handlers/napGhim", [this] { napGhimKhiMo(); });
        tasks->chay("agent_handlers/rodivazKhung",
                    [this, stop = pumpStop.get_token(), gate = c->gate, key, khung = c->rodivazKhung, kx = c->kx] {
                      rodivazKhungHoacCu(stop, gate, key, khung, kx);
                    });
      }
      break;
    case AgentWSConn::CheDo::kRaw:
    case AgentWSConn::CheDo::kRawLegacy: {
      bool sent = false;
      if (c->snapshot && sm->EmuBat(key)) {
        std::string ser = sm->SnapshotSerialize(key);
        if (!ser.empty()) (void)c->gate->Write(agentspawn::EncodeSnapshot(ser).value_or(""));
        sent = true;
      }
      if (!sent && !viewer.snapshot.empty()) {
        std::string_view held = viewer.snapshot;
        if (c->mode == AgentWSConn::CheDo::kRawLegacy && held.size() > kLegacyCat) {
          logx::Printf("gotmux conv {}: legacy snap cắt {}→{} bytes", key, held.size(), kLegacyCat);
          held = held.substr(held.size() - kLegacyCat);
        }
        (void)c->gate->Write(agentspawn::EncodeOutput(held).value_or(""));
      }
      break;
    }
  }

  for (const auto& m : hello.early) tinSom(*c, m);
  ws->SetReadHook([wc = std::weak_ptr<AgentWSConn>(c)](httpd::WSMessage& raw) {
    auto live = wc.lock();
    return live && nhapNgay(*live, raw);
  });

  auto docXong = std::make_shared<std::atomic<bool>>(false);
  tasks->chay("agent_handlers/handleAgentWS", [c, ws, pending = hello.pending, docXong] {
    struct Het {
      std::shared_ptr<std::atomic<bool>> f;
      ~Het() { *f = true; }
    } het{docXong};
    platform::ShortTimeSlices();  // keystrokes go through here
    if (pending) {
      auto first = pending->Take();
      if (!first || !first->ok()) return;
      xuLyTin(*c, first->value());
    }
    for (;;) {
      auto m = ws->Read();
      if (!m.ok()) return;
      xuLyTin(*c, *m);
    }
  });

  // Wait loop. Raw output goes from the session's thread straight to the
  // socket's queue, without waking this thread for every chunk.
  const bool raw = !c->haiCheDoCells();
  if (raw) {
    std::weak_ptr<agentspawn::ViewerQueue> wq = viewer.queue;
    viewer.queue->SetSink([conn = c->gate->Conn, wq](const agentspawn::OutChunk& ch) {
      auto msg = std::make_shared<const std::string>(goiRa(ch));
      return conn
          ->Post(false, std::move(msg),
                 [wq](const Status& st) {
                   if (auto q = wq.lock()) q->Sent(st.ok());
                 })
          .ok();
    });
  }
  for (;;) {
    agentspawn::OutChunk ch;
    auto got = raw ? viewer.queue->Wait(kChoNhip) : viewer.queue->Next(ch, kChoNhip);
    if (got == agentspawn::ViewerQueue::Pop::kFailed) break;
    if (got == agentspawn::ViewerQueue::Pop::kClosed) {
      WSMessage closed;
      closed.Type = "closed";
      (void)c->gui(closed);
      break;
    }
    if (doiMan && doiMan->Fired()) {
      ws->Close(1012, "đổi màn hình");
      break;
    }
    if (*docXong || c->stop.stop_requested()) break;
  }
}

}  // namespace juv::server
