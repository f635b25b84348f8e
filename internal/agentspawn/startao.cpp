// A WebAssembly agent as a session: its virtual terminal (from the add-on
// host) takes the place of the pseudo console, so viewers, screens, input,
// prompts and stop work as for any other session.
#include <fmt/format.h>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/redact.h"
#include "internal/logx/log.h"
#include "internal/manhinh/phien.h"

namespace juv::agentspawn {

namespace {
constexpr std::chrono::milliseconds kAoDocHet{2000};    // the reader draining what was queued
constexpr std::chrono::milliseconds kAoLoopXong{3000};  // the last batch flushed
}  // namespace

Status Manager::StartAo(const std::string& key, const std::string& name, const std::string& agentID,
                        std::shared_ptr<PtySession> vt) {
  if (!vt) return Err("thiếu terminal ảo của agent wasm");
  if (tasks_->dung.Closed()) return Err("trình quản lý phiên đang dừng");
  std::function<std::pair<std::string, std::string>()> chooser;
  {
    std::lock_guard l(mu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      if (!it->second->closed) return ErrAlreadyRunning;
      sessions.erase(it);
    }
    if (starting.count(key)) return ErrAlreadyRunning;
    starting.insert(key);
    chooser = chonManHinh;
  }
  struct BoStarting {
    Manager* m;
    const std::string& key;
    bool xong = false;
    ~BoStarting() {
      if (xong) return;
      std::lock_guard l(m->mu);
      m->starting.erase(key);
    }
  } boStarting{this, key};

  std::string flow = "term";
  if (chooser) {
    auto [f, src] = chooser();
    flow = f;
    logx::Printf("agentspawn {}: screenflow {} (nguồn {}) — agent wasm", key, f, src);
  }

  auto s = std::make_shared<Session>();
  s->id = key;
  s->name = name;
  s->agentID = agentID;
  s->ao = true;
  s->ptmx = std::move(vt);
  s->startedAt = std::chrono::system_clock::now();
  s->startedMono = Clock::now();
  {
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
    manhinh::ManHinhPhien mh = manhinh::DungMan(key, flow, kColsDau, kRowsDau, hooks);
    std::lock_guard l(s->mu);
    s->manHinh = mh.manHinh;
    s->lyDoTerm = mh.lyDoTerm;
    s->emu = mh.emu;
    s->gscr = mh.gscr;
    s->xvVT = mh.xvVT;
    s->doiMan = mh.doiMan;
  }
  bool refused = false;
  {
    std::lock_guard l(mu);
    refused = tasks_->dung.Closed();
    if (!refused) {
      starting.erase(key);
      sessions[key] = s;
      boStarting.xong = true;
    }
  }
  if (refused) {
    if (s->gscr) s->gscr->Finish();
    if (s->xvVT) s->xvVT->Close();
    return Err("trình quản lý phiên đang dừng");
  }
  chay("readLoop/" + key, [this, s] { readLoop(s); });
  chay("wait-ao/" + key, [this, s] { choKetThucAo(s); });
  return Status::Ok();
}

void Manager::choKetThucAo(const std::shared_ptr<Session>& s) {
  const WaitResult werr = s->ptmx->Wait();
  s->ptmx->Close().ok();
  // What the agent wrote before its end reaches the viewers before the notice.
  s->docXong.Wait(kAoDocHet);
  const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s->startedMono);
  const bool stopped = s->closed.load();
  std::string tail;
  {
    std::lock_guard l(s->mu);
    tail = s->duoiAgent.size() > kDuoiGiu ? s->duoiAgent.substr(s->duoiAgent.size() - kDuoiGiu) : s->duoiAgent;
  }
  if (!stopped && werr) {
    chenThongBao(s, "\r\n\x1b" + fmt::format("[31m[JUV] Agent {} dừng bất ngờ: {}", s->name, LamSachDauRa(werr->Text)) +
                        "\x1b[0m\r\n");
  }
  s->loopXong.Wait(kAoLoopXong);
  SessionEnd end = dungSessionEnd(s->id, s->agentID, nullptr, life, stopped, werr, tail, false);
  {
    std::lock_guard l(s->mu);
    s->end = std::make_shared<SessionEnd>(end);
  }
  xuLyKetThuc(s, end);
  closeSession(s->id, s);
}

}  // namespace juv::agentspawn
