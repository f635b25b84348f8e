// A WebAssembly agent as a session: its virtual terminal (from the add-on
// host) takes the place of the pseudo console, so viewers, screens, input,
// prompts and stop work as for any other session.
#include <fmt/format.h>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/redact.h"
#include "internal/logx/log.h"

namespace juv::agentspawn {

namespace {
constexpr std::chrono::milliseconds kAoDocHet{2000};    // the reader draining what was queued
constexpr std::chrono::milliseconds kAoLoopXong{3000};  // the last batch flushed
}  // namespace

Status Manager::StartAo(const std::string& key, const std::string& name, const std::string& agentID,
                        std::shared_ptr<PtySession> vt) {
  if (!vt) return Err("thiếu terminal ảo của agent wasm");
  if (tasks_->dung.Closed()) return Err("trình quản lý phiên đang dừng");
  if (Status giu = giuKhoa(key); !giu.ok()) return giu;
  KhoaKhoiDong khoa{this, key};
  const std::string flow = chonFlow(key, " — agent wasm");

  auto s = std::make_shared<Session>();
  s->id = key;
  s->name = name;
  s->agentID = agentID;
  s->ao = true;
  s->ptmx = std::move(vt);
  s->startedAt = std::chrono::system_clock::now();
  s->startedMono = Clock::now();
  dungManHinh(s, flow);
  const bool refused = !congBo(s, khoa, {});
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
