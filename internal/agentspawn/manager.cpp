// Starts, stops, the exit waiter and the queries of the session manager.
#include "internal/agentspawn/manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/redact.h"
#include "internal/agentspawn/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/manhinh/phien.h"
#include "internal/safego/safego.h"

extern char** environ;

namespace juv::agentspawn {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr milliseconds kChoCayChet{5000};
constexpr milliseconds kThoatNhanh{3000};
constexpr milliseconds kChoDocHet{2000};    // the reader reaching the end after the program ended
constexpr milliseconds kChoLoopXong{3000};  // the last batch flushed

int64_t Ms(milliseconds d) { return static_cast<int64_t>(d.count()); }

std::string WaitText(const WaitResult& w) { return w ? w->Text : "exit status 0"; }

}  // namespace

struct Manager::Tasks {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  Signal dung;  // the manager is going away: sleeps end
};

struct Manager::ChoArgs {
  std::string key, name, agentID;
  std::shared_ptr<PtySession> ptmx;
  std::string toolKey, pass;
  std::shared_ptr<Session> s;
  bool anToanLai = false, lui = false;  // may run again in safe mode; is that run
  Cmd cmd, goc;
  SpawnFailure rec;
};

std::string PortCuaURL(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return "";
  std::string auth = url.substr(p + 3);
  size_t end = auth.find_first_of("/?#");
  if (end != std::string::npos) auth = auth.substr(0, end);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  size_t colon = auth.rfind(':');
  if (colon == std::string::npos) return "";
  if (size_t br = auth.rfind(']'); br != std::string::npos && br > colon) return "";
  std::string port = auth.substr(colon + 1);
  if (port.empty()) return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return port;
}

std::string ghiDauRa(const std::string& output, size_t size) {
  std::string s = LamSachDauRa(CutFront(output, 1200));
  if (s.empty()) return fmt::format("(trống — {} byte, toàn mã điều khiển)", size);
  return s;
}

Manager::Manager(std::shared_ptr<AgentRecipes> recipes) : tasks_(std::make_shared<Tasks>()) {
  SetRecipes(std::move(recipes));
}

// Tasks hold this manager; none may outlive it.
Manager::~Manager() { Shutdown(); }

void Manager::Shutdown() {
  tasks_->dung.Close();
  StopAll();
  std::unique_lock l(tasks_->mu);
  tasks_->cv.wait(l, [&] { return tasks_->n == 0; });
}

void Manager::chay(const std::string& where, std::function<void()> fn) {
  {
    std::lock_guard l(tasks_->mu);
    ++tasks_->n;
  }
  auto t = tasks_;
  safego::Go("agentspawn/" + where, [t, fn = std::move(fn)] {
    struct Done {
      std::shared_ptr<Tasks> t;
      ~Done() {
        std::lock_guard l(t->mu);
        if (--t->n == 0) t->cv.notify_all();
      }
    } done{t};
    fn();
  });
}

bool Manager::ngu(milliseconds d) { return !tasks_->dung.Wait(d); }

// --- setters ---

void Manager::SetRecipes(std::shared_ptr<AgentRecipes> recipes) {
  if (!recipes) recipes = std::make_shared<NullAgentRecipes>();
  recipes_.store(std::move(recipes));
}
std::shared_ptr<AgentRecipes> Manager::Recipes() const { return recipes_.load(); }

void Manager::SetStopURL(std::string url) {
  std::lock_guard l(mu);
  stopURL = std::move(url);
}
void Manager::SetHostURL(std::string url) {
  std::lock_guard l(mu);
  hostURL = std::move(url);
}
void Manager::SetManHinhResolver(std::function<std::pair<std::string, std::string>()> chooser) {
  std::lock_guard l(mu);
  chonManHinh = std::move(chooser);
}
void Manager::SetOnClose(std::function<void(const std::string&)> fn) {
  std::lock_guard l(mu);
  onClose = std::move(fn);
}
void Manager::SetOnCloseEx(std::function<void(const std::string&, const SessionEnd&)> fn) {
  std::lock_guard l(mu);
  onCloseEx = std::move(fn);
}
void Manager::SetOnInput(std::function<void(const std::string&)> fn) {
  std::lock_guard l(mu);
  onInput = std::move(fn);
}
void Manager::SetOnSpawnFail(std::function<void(const SpawnFailure&)> fn) {
  std::lock_guard l(mu);
  onSpawnFail = std::move(fn);
}
void Manager::SetOnSessionEnd(std::function<void(const SessionEnd&)> fn) {
  std::lock_guard l(mu);
  onSessionEnd = std::move(fn);
}
void Manager::SetOnLuiNhip(std::function<void(const LuiNhipInfo&)> fn) {
  std::lock_guard l(mu);
  onLuiNhip = std::move(fn);
}
void Manager::SetOnKhoe(std::function<void(const std::string&)> fn) {
  std::lock_guard l(mu);
  onKhoe = std::move(fn);
}
void Manager::SetTruocCatDBOpencode(std::function<void()> fn) {
  std::lock_guard l(mu);
  truocCatDB = std::move(fn);
}
void Manager::SetKhoeSau(milliseconds d) {
  std::lock_guard l(mu);
  khoeSau = d;
}
void Manager::SetClock(std::function<SysTime()> fn) {
  std::lock_guard l(mu);
  now = std::move(fn);
}

// --- starts ---

Status Manager::Start(const std::string& cwd, const std::string& sessionID, const Record& rec) {
  if (!rec.Installed || rec.Path.empty()) return Err("agent chưa cài hoặc thiếu đường dẫn binary");
  return StartCmd(rec.ID, rec.Name, rec.ID, BuildCommand(*Recipes(), cwd, sessionID, rec));
}

Status Manager::StartCmd(const std::string& key, const std::string& name, const std::string& agentID, Cmd cmd) {
  {
    std::lock_guard l(mu);
    daChua.erase(key);
    dungTheoKey.erase(key);
  }
  return startCmd(key, name, agentID, std::move(cmd), false);
}

Status Manager::startCmd(const std::string& key, const std::string& name, const std::string& agentID, Cmd cmd,
                         bool luiFlag) {
  if (tasks_->dung.Closed()) return Err("trình quản lý phiên đang dừng");
  if (!luiFlag) {
    if (auto st = kiemLuiNhip(key, agentID); !st.ok()) return st;
  }
  const Cmd goc = cmd;

  Status giu = giuKhoa(key);
  if (!giu.ok()) return giu;
  KhoaKhoiDong khoa{this, key};
  platform::ProcID truoc;
  std::string stop, host;
  {
    std::lock_guard l(mu);
    if (auto it = pidCuoi.find(key); it != pidCuoi.end()) truoc = it->second;
    stop = stopURL;
    host = hostURL;
  }
  const std::string flow = chonFlow(key, "");

  if (truoc.pid > 0 && conSong(truoc)) {
    logx::Printf("agentspawn {}: lần chạy trước (pid {}) chưa chết — dọn trước khi mở bản mới", key, truoc.pid);
    gietCay(truoc).ok();
    ChoThoatHan(truoc, kChoCayChet);
  }

  // A command without its own list would start with only these entries.
  std::vector<std::string> env;
  if (cmd.Env) {
    env = *cmd.Env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  env.push_back("JUV_CONV_ID=" + key);
  const std::string pass = giay_.CapGiay(key);
  if (!pass.empty()) env.push_back("JUV_CONV_KEY=" + pass);
  if (!stop.empty()) env.push_back("JUV_STOP_URL=" + stop);
  int port = 0;
  if (!host.empty()) {
    env.push_back("JUV_HOST_URL=" + host);
    if (std::string p = PortCuaURL(host); !p.empty()) {
      env.push_back("JUV_PORT=" + p);
      port = std::atoi(p.c_str());
    }
  }

  const std::shared_ptr<AgentRecipes> recipes = Recipes();
  StartInfo info;
  info.key = key;
  info.agentID = agentID;
  info.cmd = &cmd;
  info.port = port;
  info.safeRetry = luiFlag;
  const StartExtras extras = recipes->ChuanBiKhoiDong(info, env);
  const std::string& toolKey = extras.toolKey;

  cmd.Env = GhimJuv(std::move(env));

  SpawnFailure rec;
  rec.Key = key;
  rec.Name = name;
  rec.Path = cmd.Path;
  rec.Args = cmd.Args;
  rec.Cwd = cmd.Dir;

  auto pty = recipes->MoPTY(cmd, kRowsDau, kColsDau);
  if (pty.ok()) runRecords_.Add(key, (*pty)->Proc(), cmd.Env ? TreeMarkOf(*cmd.Env) : "");
  if (!pty.ok()) {
    if (!toolKey.empty()) recipes->ThuKhoaTool(toolKey);
    giay_.ThuGiayNeuLa(key, pass);  // no program holds it
    std::string msg = "không mở được terminal: " + pty.error().message();
    rec.Err = msg;
    recordFail(rec);
    return Err(msg);
  }

  // The session is built before it is published: no other thread sees it
  // until it is in the map.
  auto s = std::make_shared<Session>();
  s->id = key;
  s->name = name;
  s->agentID = agentID;
  s->laPi = recipes->LaPiBinary(cmd.Path);
  s->ptmx = *pty;
  s->cmd = cmd;
  s->startedAt = std::chrono::system_clock::now();
  s->startedMono = Clock::now();
  dungManHinh(s, flow);
  s->scrollFilter = recipes->ScrollFilterCua(agentID, kRowsDau);
  const platform::ProcID proc = s->ptmx->Proc();
  const bool refused = !congBo(s, khoa, proc);
  if (refused) {
    s->ptmx->Kill().ok();
    (void)s->ptmx->Wait();
    s->ptmx->Close().ok();
    if (s->gscr) s->gscr->Finish();
    if (s->xvVT) s->xvVT->Close();
    if (!toolKey.empty()) recipes->ThuKhoaTool(toolKey);
    giay_.ThuGiayNeuLa(key, pass);
    return Err("trình quản lý phiên đang dừng");
  }

  henGioKhoe(key, agentID, s);
  chay("readLoop/" + key, [this, s] { readLoop(s); });

  auto a = std::make_shared<ChoArgs>();
  a->key = key;
  a->name = name;
  a->agentID = agentID;
  a->ptmx = s->ptmx;
  a->toolKey = toolKey;
  a->pass = pass;
  a->s = s;
  a->anToanLai = extras.safeRetryOnEarlyExit;
  a->lui = luiFlag;
  a->cmd = cmd;
  a->goc = goc;
  a->rec = rec;
  chay("wait/" + key, [this, a] { choKetThuc(a); });
  return Status::Ok();
}

// --- what every start shares ---

Manager::KhoaKhoiDong::~KhoaKhoiDong() {
  if (xong) return;
  std::lock_guard l(m->mu);
  m->starting.erase(key);
}

Status Manager::giuKhoa(const std::string& key) {
  std::lock_guard l(mu);
  if (auto it = sessions.find(key); it != sessions.end()) {
    if (!it->second->closed) return ErrAlreadyRunning;
    sessions.erase(it);
  }
  if (starting.count(key)) return ErrAlreadyRunning;
  starting.insert(key);
  return Status::Ok();
}

std::string Manager::chonFlow(const std::string& key, std::string_view note) {
  std::function<std::pair<std::string, std::string>()> chooser;
  {
    std::lock_guard l(mu);
    chooser = chonManHinh;
  }
  if (!chooser) return "term";
  auto [f, src] = chooser();
  logx::Printf("agentspawn {}: screenflow {} (nguồn {}){}", key, f, src, note);
  return f;
}

void Manager::dungManHinh(const std::shared_ptr<Session>& s, const std::string& flow) {
  // The engines' callbacks hold the session weakly: the terminal they
  // belong to is kept by the session.
  std::weak_ptr<Session> ws = s;
  manhinh::GomHooks hooks;
  hooks.traLoi = [ws](std::string b) {
    auto p = ws.lock();
    if (!p || p->closed) return;
    std::lock_guard w(p->writeMu);
    p->ptmx->Write(b).ok();
  };
  hooks.phatLai = [this, ws] {
    if (auto p = ws.lock()) xvPhatLai(p);
  };
  hooks.hong = [this, ws] {
    auto p = ws.lock();
    if (!p) return;
    roiTerm(p);
    epVeLai(p, std::chrono::milliseconds(80), "xv-hong");
  };
  manhinh::ManHinhPhien mh = manhinh::DungMan(s->id, flow, kColsDau, kRowsDau, hooks);
  std::lock_guard l(s->mu);
  s->manHinh = mh.manHinh;
  s->lyDoTerm = mh.lyDoTerm;
  s->emu = mh.emu;
  s->gscr = mh.gscr;
  s->xvVT = mh.xvVT;
  s->doiMan = mh.doiMan;
}

bool Manager::congBo(const std::shared_ptr<Session>& s, KhoaKhoiDong& khoa, platform::ProcID proc) {
  std::lock_guard l(mu);
  // A shutdown that began during this start has already listed the
  // sessions it ends: this one is never published.
  if (tasks_->dung.Closed()) return false;
  starting.erase(s->id);
  sessions[s->id] = s;
  if (proc.pid > 0) pidCuoi[s->id] = proc;
  khoa.xong = true;
  return true;
}

void Manager::choKetThuc(std::shared_ptr<ChoArgs> a) {
  auto& s = a->s;
  const WaitResult werr = a->ptmx->Wait();
  // The run ended here: however long the clean-up below takes, it was not a healthy run.
  if (s->khoe) s->khoe->Close();

  // What the program left running (background children, anything still
  // holding the terminal) goes with it.
  const platform::ProcID proc = a->ptmx->Proc();
  auto st = platform::ProcessStartTime(proc.pid);
  const bool sameOrGone = !st || proc.start == 0 || *st == proc.start;  // not a reused id
  if (proc.pid > 0 && sameOrGone) {
    if (conSong(proc) || !platform::Descendants(proc.pid).empty())
      logx::Printf("agentspawn {}: tiến trình {} còn sống sau khi phiên kết thúc — giết cả cây", a->key, proc.pid);
    // Also what left the tree but carries its mark.
    a->ptmx->Kill().ok();
    ChoThoatHan(proc, kChoCayChet);
  }
  if (!conSong(proc)) runRecords_.Remove(a->key, proc);
  // The last output (usually the error) is read, flushed and sent to the
  // viewers before anything reports the end.
  s->docXong.Wait(kChoDocHet);
  a->ptmx->Close().ok();
  s->loopXong.Wait(kChoLoopXong);
  const std::shared_ptr<AgentRecipes> recipes = Recipes();
  if (!a->toolKey.empty()) recipes->ThuKhoaTool(a->toolKey);
  giay_.ThuGiayNeuLa(a->key, a->pass);

  const auto life = duration_cast<milliseconds>(Clock::now() - s->startedMono);
  size_t ringLen = 0;
  bool stopped = false;
  std::string outSnap, tailSnap, ringText;
  const bool moiThoatNhanh = recipes->ThoatNhanhLaHong(a->agentID);
  {
    std::lock_guard l(s->mu);
    ringLen = s->Ring().size();
    stopped = s->closed;
    ringText = std::string(s->Ring());
    tailSnap = s->duoiAgent.size() > kDuoiGiu ? s->duoiAgent.substr(s->duoiAgent.size() - kDuoiGiu) : s->duoiAgent;
  }
  const bool quick = !stopped && life < kThoatNhanh;
  const bool fastExit = quick && (ringLen <= 2048 || moiThoatNhanh);
  if (fastExit) outSnap = ringText;
  const bool lui1 = quick && a->anToanLai && !a->lui;

  KetQuaChanDoan kq;
  if (quick && !lui1) {
    std::vector<std::string> args = a->cmd.Args;
    kq = recipes->ChanDoanThoatSom(*this, a->key, a->name, a->agentID, args, WaitText(werr), fastExit, outSnap,
                                   tailSnap);
  }

  SpawnFailure& rec = a->rec;
  if (fastExit || (quick && !lui1 && !kq.GoiY.empty())) {
    rec.LifetimeMs = Ms(life);
    rec.Err = fastExit
                  ? fmt::format("agent thoát ngay sau {}ms (chỉ {} byte output): {}", Ms(life), ringLen, WaitText(werr))
                  : fmt::format("agent thoát ngay sau {}ms ({} byte output): {}", Ms(life), ringLen, WaitText(werr));
    rec.Output = ghiDauRa(fastExit ? outSnap : tailSnap, ringLen);
    if (std::string extra = LamSachDauRa(kq.LogThem); !extra.empty()) rec.Output += "\n" + extra;
    rec.GoiY = kq.GoiY;
    rec.TuChua = kq.TuChua;
    recordFail(rec);
    if (auto lf = LastFailure()) rec.GoiY = lf->GoiY;
    if (!a->anToanLai) chenThongBao(s, LyDoThoatSom(life, werr, rec));
  }
  if (lui1 && !fastExit) {
    rec.LifetimeMs = Ms(life);
    rec.Err = fmt::format("agent thoát ngay sau {}ms ({} byte output): {}", Ms(life), ringLen, WaitText(werr));
    rec.Output = LamSachDauRa(CutFront(ringText, 1200));
    recordFail(rec);
  }
  std::string lyDoLui;
  if (lui1) lyDoLui = CutFront(LamSachDauRa(ringText), 400);

  SessionEnd end = dungSessionEnd(a->key, a->agentID, &a->cmd, life, stopped, werr, tailSnap, a->lui);
  {
    std::lock_guard l(s->mu);
    s->end = std::make_shared<SessionEnd>(end);
  }
  xuLyKetThuc(s, end);
  closeSession(a->key, s);

  if (lui1) {
    logx::Line(recipes->LogChayLaiAnToan(a->key, Ms(life)));
    auto again = startCmd(a->key, a->name, a->agentID, a->goc, true);
    if (!again.ok()) {
      logx::Printf("agentspawn {}: chạy lại chế độ an toàn lỗi: {}", a->key, again.error().message());
    } else if (auto ns = phien(a->key)) {
      chenThongBao(ns, recipes->ThongBaoChayLaiAnToan(Ms(life), lyDoLui));
    }
  }
}

void Manager::closeSession(const std::string& key, const std::shared_ptr<Session>& s) {
  s->closed = true;
  Recipes()->DungTheoDoiLoiModel(*s);
  std::function<void(const std::string&)> cb;
  std::function<void(const std::string&, const SessionEnd&)> cbEx;
  {
    std::lock_guard l(mu);
    if (auto it = sessions.find(key); it != sessions.end() && it->second == s) sessions.erase(it);
    cb = onClose;
    cbEx = onCloseEx;
  }
  broadcastClosed(*s);
  std::shared_ptr<CellScreen> gscr;
  std::shared_ptr<NodeVT> vt;
  std::shared_ptr<SessionEnd> end;
  {
    std::lock_guard l(s->mu);
    gscr = s->gscr;
    vt = s->xvVT;
    end = s->end;
  }
  if (gscr) gscr->Finish();
  if (vt) chay("xvdong/" + key, [vt] { vt->Close(); });
  if (cb) cb(key);
  if (cbEx) {
    SessionEnd e;
    if (end) {
      e = *end;
    } else {
      e.Key = key;
      e.AgentID = s->agentID;
      e.ByUser = true;
      e.ExitCode = -1;
    }
    cbEx(key, e);
  }
}

// --- stops ---

Status Manager::Stop(const std::string& key) {
  Status out;
  safego::Run("agentspawn/Stop/" + key, [&] {
    std::shared_ptr<Session> s;
    {
      std::lock_guard l(mu);
      dungTheoKey.insert(key);
      if (auto it = sessions.find(key); it != sessions.end()) s = it->second;
    }
    if (!s || s->closed.exchange(true)) {
      out = ErrNotRunning;
      return;
    }
    const platform::ProcID proc = s->ptmx->Proc();
    s->ptmx->Kill().ok();
    s->ptmx->Close().ok();
    bool gone = proc.pid <= 0 || ChoThoatHan(proc, kChoCayChet);
    if (gone) runRecords_.Remove(key, proc);
    {
      std::lock_guard l(mu);
      if (auto it = sessions.find(key); it != sessions.end() && it->second == s) sessions.erase(it);
    }
    broadcastClosed(*s);
    if (!gone) out = Err(KindConSong, fmt::format("{} (pid {})", ErrConSong.msg, proc.pid));
  });
  return out;
}

void Manager::StopAll() {
  std::vector<std::thread> stops;
  for (const auto& key : RunningIDs()) stops.emplace_back([this, key] { Stop(key).ok(); });
  for (auto& t : stops) t.join();
  xv::DongHet();
}

void Manager::TakeOverRunRecords(const std::string& path) {
  EndLeftovers(path);
  runRecords_.SetPath(path);
}

bool Manager::DungTheoLenh(const std::string& key) {
  std::lock_guard l(mu);
  return dungTheoKey.count(key) > 0;
}

bool Manager::ChoThoatHan(const platform::ProcID& p, milliseconds limit) {
  if (p.pid <= 0) return true;
  const auto until = Clock::now() + limit;
  for (;;) {
    if (!conSong(p)) return true;
    if (Clock::now() >= until) return !conSong(p);
    std::this_thread::sleep_for(milliseconds(120));
  }
}

// --- failures and notices ---

void Manager::recordFail(SpawnFailure f) {
  f.At = std::chrono::system_clock::now();
  if (f.GoiY.empty()) f.GoiY = Recipes()->ChanDoan(f.Name.empty() ? f.Key : f.Name, f.Err + " " + f.Output);
  {
    std::lock_guard l(failMu);
    lastFail = f;
  }
  std::function<void(const SpawnFailure&)> cb;
  {
    std::lock_guard l(mu);
    cb = onSpawnFail;
  }
  if (cb) cb(f);
}

std::optional<SpawnFailure> Manager::LastFailure() {
  std::lock_guard l(failMu);
  return lastFail;
}

std::string Manager::LyDoThoatSom(milliseconds life, const WaitResult& werr, const SpawnFailure& f) {
  std::string t = "\r\n\x1b[31m[JUV] " + (f.Name.empty() ? f.Key : f.Name) + " không khởi động được (thoát sau " +
                  std::to_string(Ms(life)) + "ms";
  if (werr) t += ", " + LamSachDauRa(werr->Text);
  t += ").\x1b[0m\r\n";
  if (std::string out = LamSachDauRa(f.Output); !out.empty()) {
    t += "Agent báo: " + ReplaceAll(CutFront(out, 600), "\n", "\r\n") + "\r\n";
  }
  if (!f.GoiY.empty()) t += "Gợi ý: " + LamSachDauRa(f.GoiY) + "\r\n";
  t += "Gửi báo lỗi để JUV xem (nút báo lỗi trong giao diện).\r\n";
  return t;
}

void Manager::chenThongBao(const std::shared_ptr<Session>& s, const std::string& text) {
  if (!s || text.empty()) return;
  auto chunk = std::make_shared<const std::string>(text);
  std::shared_ptr<EmuScreen> emu;
  {
    std::lock_guard l(s->mu);
    s->screen += text;
    emu = s->emu;
    broadcastLocked(*s, chunk);
    if (s->napEmu) {
      s->napEmu->Put(text);
      emu = nullptr;
    }
  }
  if (emu) emu->Write(text);
}

// --- queries ---

std::shared_ptr<Session> Manager::phien(const std::string& key) {
  std::lock_guard l(mu);
  auto it = sessions.find(key);
  return it == sessions.end() ? nullptr : it->second;
}

std::vector<std::string> Manager::RunningIDs() {
  std::lock_guard l(mu);
  std::vector<std::string> out;
  out.reserve(sessions.size());
  for (const auto& [k, s] : sessions) {
    if (!s->closed) out.push_back(k);
  }
  return out;
}

std::pair<int, bool> Manager::PID(const std::string& key) {
  auto s = phien(key);
  if (!s || !s->ptmx) return {0, false};
  int pid = s->ptmx->Pid();
  return {pid, pid > 0};
}

bool Manager::IsRunning(const std::string& key) {
  auto s = phien(key);
  return s && !s->closed;
}

std::pair<uint64_t, bool> Manager::OutBytes(const std::string& key) {
  auto s = phien(key);
  if (!s) return {0, false};
  return {s->bytesOut.load(), true};
}

std::vector<std::string> Manager::EnvPhien(const std::string& key, const std::string& pass) {
  std::string host;
  {
    std::lock_guard l(mu);
    host = hostURL;
  }
  std::vector<std::string> env{"JUV_CONV_ID=" + key};
  if (!pass.empty()) env.push_back("JUV_CONV_KEY=" + pass);
  if (!host.empty()) {
    env.push_back("JUV_HOST_URL=" + host);
    if (std::string p = PortCuaURL(host); !p.empty()) env.push_back("JUV_PORT=" + p);
  }
  for (auto& e : GhimJuv({})) env.push_back(std::move(e));
  return env;
}

std::string Manager::agentCuaPhien(const std::string& key) {
  auto s = phien(key);
  return s ? Trim(s->agentID) : "";
}

Manager::SysTime Manager::LastOutput(const std::string& key) {
  auto s = phien(key);
  if (!s) return SysTime{};
  int64_t ns = s->lastOut.load();
  if (ns == 0) return SysTime{};
  return SysTime{duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns))};
}

}  // namespace juv::agentspawn
