// The frame view's handlers of the terminal feature: its start on a
// connection, the wheel, the frame view's prompt jump and the view settings.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/logx/log.h"
#include "internal/rodivaz/rodivaz.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "internal/server/features/terminal/agent_ws_cells.h"
#include "internal/server/features/terminal/rodivaz_view.h"
#include "internal/server/features/terminal/terminal.h"

namespace juv::server {

bool Terminal::rodivazBat() { return frame_ && frame_->rodivazBat(); }

void Terminal::rodivazKhungHoacCu(std::stop_token stop, std::shared_ptr<wsGate> ws, const std::string& id, bool khung,
                                  std::shared_ptr<khungKenh> kx) {
  std::string lyDo = kLyDoKhungCu;
  agentspawn::Manager* sm = s_.agentParts.spawn.get();
  if (khung && sm) {
    auto sess = sm->RodivazStart(id);
    if (sess.ok()) {
      kx->bat = true;
      baoTinhNangNgay("rodivaz", "");
      rodivazKhungPump(stop, ws, id, *sess, &chan(), *kx);
      return;
    }
    lyDo = sess.error().msg;
  }
  logx::Printf("rodivaz conv {}: {}", id, lyDo);
  (void)ws->Conn->WriteText(errorPacket("rodivaz_unavailable", lyDo));
}

void Terminal::rodivazCuon(const std::string& id, const agentspawn::WSMessage& m) {
  if (m.Text != "WheelUp" && m.Text != "WheelDown") return;
  agentspawn::Manager* sm = s_.agentParts.spawn.get();
  if (!sm) return;
  auto sess = sm->RodivazStart(id);
  if (!sess.ok()) return;
  int x = -1, y = -1;
  if (m.X && m.Y) {
    x = *m.X;
    y = *m.Y;
  }
  agentwrapper::Wrapper* w = s_.agentParts.agents.get();
  auto ghi = [w, id](std::string_view b) -> Status {
    if (!w) return Status(agentspawn::ErrNotRunning);
    return w->WriteInput(id, b);
  };
  if (auto st = (*sess)->BanhXe(m.Text == "WheelUp", m.N, x, y, ghi); !st.ok())
    logx::Printf("rodivaz conv {} cuộn \"{}\": {}", id, m.Text, st.error().msg);
}

void Terminal::rodivazNhayDai(const std::shared_ptr<wsGate>& ws, const std::string& id,
                              const agentspawn::WSMessage& m) {
  if ((m.Text != "truoc" && m.Text != "sau") || !m.Tu) return;
  agentspawn::Manager* sm = s_.agentParts.spawn.get();
  if (!sm) return;
  auto sess = sm->RodivazStart(id);
  if (!sess.ok()) return;
  auto k = (*sess)->ChupDai(0, 0);
  if (!k.ok()) return;
  int64_t dong = -1;
  if (!k->Alt) {
    auto vb = (*sess)->VanBanXV();
    if (!vb.ok()) {
      logx::Printf("rodivaz conv {} nhảy \"{}\": {}", id, m.Text, vb.error().msg);
    } else {
      dong = chonMoc(vb->Lines, k->Goc, *m.Tu, m.Text == "sau");
    }
  }
  (void)ws->Conn->WriteText(goiNhayKhung(dong, m.Text, k->The));
}

void Terminal::rodivazCo(const std::string& id, const agentspawn::WSMessage& m) {
  if (m.Op != "cuon" || m.Pham != "chat" || (m.Kieu != "cung" && m.Kieu != "mem")) return;
  if (auto st = gmCo().DatCuon(id, m.Kieu == "cung"); !st.ok())
    logx::Printf("rodivaz-co lưu kiểu cuộn: {}", st.error().msg);
  phatCoTay({id});
}

std::string Terminal::goiCoTayCua(const std::string& id) {
  CoKichThuoc co = coChung_.EffNow(id, CoClock::now());
  uint16_t cols = co.cols, rows = co.rows;
  if (agentspawn::Manager* sm = s_.agentParts.spawn.get(); sm && s_.agentParts.agents) {
    auto [c, r] = sm->Size(id);
    if (c != 0 && r != 0) {
      cols = c;
      rows = r;
    }
  }
  auto g = gmGhim_.Lay();
  std::string ghim = g ? ghimMayJSON(*g).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null";
  return goiCoTay(id, cols, rows, ghim);
}

void Terminal::phatCoTay(const std::set<std::string>& ids) {
  for (const auto& id : ids) {
    auto xem = xemCua(id);
    if (xem.empty()) continue;
    const std::string msg = goiCoTayCua(id);
    for (const auto& x : xem) {
      if (x.ctx.stop_requested() || !x.ws) continue;
      (void)x.ws->Conn->WriteText(msg);
    }
  }
}

}  // namespace juv::server
