#include "internal/server/features/terminal/agent_ws_cells.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <variant>

#include "internal/agentspawn/wsmessage.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/features/terminal/chan_man_hinh.h"

namespace juv::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kChanNhip = 5s;       // the footer is asked to refresh this often
constexpr auto kTermCuNhip = 500ms;  // the old-terminal pump's poll

// Sleeps d; false when stop came first.
bool nghi(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string noticePacket(const std::string& text) {
  nlohmann::ordered_json j{{"text", text}, {"type", "osc777"}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// --- gate --------------------------------------------------------------------------

std::shared_ptr<gotmux::Screen> wsGate::scr() const {
  std::lock_guard l(mu_);
  return scr_;
}

void wsGate::boManHinh() {
  std::lock_guard l(mu_);
  scr_.reset();
}

void wsGate::datChen(std::function<void(std::string_view)> chen) {
  std::lock_guard l(mu_);
  chen_ = std::move(chen);
}

Status wsGate::Write(std::string_view msg, bool binary) {
  std::shared_ptr<gotmux::Screen> scr;
  std::function<void(std::string_view)> chen;
  {
    std::lock_guard l(mu_);
    scr = scr_;
    chen = chen_;
  }
  if ((!scr && !chen) || binary) return binary ? Conn->WriteBinary(msg) : Conn->WriteText(msg);
  std::string kind = loaiGoi(msg);
  if (kind == "output") {
    ++chan_;
    auto m = agentspawn::DecodeWSMessage(msg);
    if (m.ok() && !m->Data.empty()) {
      if (scr) {
        scr->Write(m->Data);
      } else {
        chen(m->Data);
      }
    }
    return Status::Ok();
  }
  if (kind == "snapshot") {
    ++chan_;
    ++snapDrp_;
    logx::Line("gotmux: chặn gói snapshot (Serialize) trên phiên gotmux — lỗi lập trình");
    return Status::Ok();
  }
  return Conn->WriteText(msg);
}

// --- packets -----------------------------------------------------------------------

std::string loaiGoi(std::string_view msg) {
  constexpr std::string_view head = "{\"type\":\"";
  if (msg.size() > 8 && msg.substr(0, head.size()) == head) {
    std::string_view rest = msg.substr(head.size());
    size_t q = rest.find('"');
    return q == std::string_view::npos ? "" : std::string(rest.substr(0, q));
  }
  auto j = nlohmann::json::parse(msg, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("type");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

namespace {

// The packet's type in front of the record's own members.
std::string voiLoai(std::string_view type, const std::string& recordJSON) {
  std::string out = "{\"type\":\"";
  out += type;
  out += '"';
  if (recordJSON.size() > 2) {
    out += ',';
    out.append(recordJSON, 1, std::string::npos);
  } else {
    out += '}';
  }
  return out;
}

}  // namespace

std::string cellsPacket(const gotmux::Snapshot& s) {
  auto fit = gotmux::FitSnapshotJSON(s.Trimmed(), static_cast<long>(kCellsMax));
  std::string pkt = voiLoai("screen_cells", fit.Packet);
  if (pkt.size() > kCellsMax && fit.Bac != "chi_chu") {
    // The type in front may tip a packet that fitted just under the limit.
    auto again = gotmux::FitSnapshotJSON(fit.Snap, static_cast<long>(kHistoryMax));
    if (!again.Bac.empty()) fit.Bac = again.Bac;
    pkt = voiLoai("screen_cells", again.Packet);
  }
  if (!fit.Bac.empty()) logx::Printf("gotmux: screen_cells degraded (bậc={} bytes≈{})", fit.Bac, pkt.size());
  return pkt;
}

std::pair<std::string, int> FitHistoryPacket(const gotmux::HistoryChunk& h) {
  auto fit = gotmux::FitHistoryJSON(h.Trimmed(), static_cast<long>(kHistoryMax));
  std::string pkt = voiLoai("history_cells", fit.Packet);
  if (fit.NGui < fit.NXin) {
    logx::Printf("gotmux: history_cells hạ n {}→{} (from={} total={} bytes≈{})", fit.NXin, fit.NGui, fit.Chunk.From,
                 fit.Chunk.Total, pkt.size());
  }
  if (!fit.Bac.empty()) logx::Printf("gotmux: history_cells degraded (bậc={} bytes≈{})", fit.Bac, pkt.size());
  return {pkt, fit.NGui};
}

std::string errorPacket(const std::string& code, const std::string& text) {
  nlohmann::ordered_json j{{"code", code}, {"proto", 1}, {"text", text}, {"type", "error"}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string attachCloseReason(const Status& st) {
  if (st.ok()) return "";
  if (agentspawn::Is(st, agentspawn::ErrNotRunning)) return agentspawn::ErrNotRunning.msg;
  return st.error().msg;
}

// --- pumps -------------------------------------------------------------------------

namespace {

// What the cell pump waits for, merged into one queue by small forwarders.
struct SuKien {
  enum Loai { kThongBao, kSeq, kHetXem, kChan } loai;
  std::string text;
};

}  // namespace

void gotmuxPump(std::stop_token outer, std::shared_ptr<wsGate> gate, const std::string& key,
                std::shared_ptr<gotmux::Screen> scr, chanDem& footer) {
  if (!scr) return;
  // The pump's own stop also ends its forwarders and its watcher.
  auto own = std::make_shared<std::stop_source>();
  std::stop_callback follow(outer, [own] { own->request_stop(); });
  std::stop_token stop = own->get_token();

  // The footer's change queue is taken before the first fetch is asked for:
  // a fetch that ends before the watcher below runs still wakes it.
  auto doiChan = footer.Doi(key);
  footer.KichLay(key);
  gotmux::OSCSubscription sub = scr->SubscribeOSC();
  auto events = std::make_shared<gotmux::Chan<SuKien>>(16);
  struct End {
    std::shared_ptr<std::stop_source> own;
    gotmux::OSCSubscription& sub;
    std::shared_ptr<gotmux::Chan<SuKien>> events;
    ~End() {
      own->request_stop();
      sub.cancel();
      sub.queue->Close();
      events->Close();
    }
  } end{own, sub, events};

  auto send = [&](const std::string& msg) { return gate->Conn->WriteText(msg).ok(); };
  auto sendCells = [&] { return send(cellsPacket(footer.deChan(key, scr->Snapshot()))); };

  // Watching starts before the first picture is taken: a change that
  // lands between the two must still bring a packet.
  auto watch = scr->Watch(gotmux::DirtyCoalesce, stop);
  for (const auto& n : sub.replay)
    if (!send(noticePacket(n))) return;
  if (!sendCells()) return;

  safego::Go("agent_handlers/gotmuxPump/xem", [watch, events, stop] {
    while (auto seq = watch->Take()) {
      if (!events->Put({SuKien::kSeq, {}}, stop)) return;
    }
    events->Put({SuKien::kHetXem, {}}, stop);
  });
  safego::Go("agent_handlers/gotmuxPump/osc", [q = sub.queue, events, stop] {
    while (auto t = q->Take()) {
      if (!events->Put({SuKien::kThongBao, std::move(*t)}, stop)) return;
    }
  });
  safego::Go("agent_handlers/gotmuxPump/chan", [&footer, key, events, stop, doi = doiChan]() mutable {
    for (;;) {
      if (!doi) return;  // footer off: nothing ever changes
      if (!doi->Wait(stop)) return;
      if (!events->Put({SuKien::kChan, {}}, stop)) return;
      doi = footer.Doi(key);
    }
  });

  auto nextTick = std::chrono::steady_clock::now() + kChanNhip;
  while (!stop.stop_requested()) {
    auto ev = events->TakeUntil(nextTick, stop);
    if (!ev) {
      if (stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() >= nextTick) {
        footer.KichLay(key);
        nextTick = std::chrono::steady_clock::now() + kChanNhip;
      }
      continue;
    }
    switch (ev->loai) {
      case SuKien::kThongBao:
        if (!send(noticePacket(ev->text))) return;
        break;
      case SuKien::kSeq:
      case SuKien::kChan:
        if (!sendCells()) return;
        break;
      case SuKien::kHetXem:
        return;
    }
  }
}

void termCuPump(std::stop_token stop, std::shared_ptr<wsGate> gate, const std::string& key, agentspawn::Manager& m) {
  uint64_t seq = 0;
  std::string last;
  for (;;) {
    if (auto snap = m.KhungChuTron(key)) {
      std::string pkt = cellsPacket(*snap);
      if (pkt != last) {
        snap->Seq = ++seq;
        if (!gate->Conn->WriteText(cellsPacket(*snap)).ok()) return;
        last = std::move(pkt);
      }
    }
    if (!nghi(stop, kTermCuNhip)) return;
  }
}

}  // namespace juv::server
