// The terminal feature: the conversation terminal socket, the screen and keys
// routes, and what every viewer of a session shares (the terminal size, its
// pins, the pinned machine, the viewer counts). Built with the shared
// services and the seams of conversations and the prompt box; stop() cancels
// and joins its background work.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/features/terminal/cochung.h"
#include "internal/server/features/terminal/conv_screen_keys.h"

namespace juv::server {

class Services;
class ConvSessions;
class PromptBox;
class FrameView;
class chanDem;
class wsGate;
struct khungKenh;

// Sockets attached per session key.
class DemNguoiXem {
 public:
  // Adds change (−1, 0 or +1) and returns the new count; a key that falls
  // to zero is removed.
  int soNguoiXem(const std::string& key, int change);

 private:
  std::mutex mu_;
  std::map<std::string, int> bang_;
};

class Terminal {
 public:
  Terminal(Services& s, ConvSessions& convs, PromptBox& prompt, FrameView& frame);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Cancels the delayed tasks and joins every task of the feature's life.
  void stop();

  void handleAgentWS(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConvScreen(httpd::ResponseWriter& w, httpd::Request& r);
  void handleConvKeys(httpd::ResponseWriter& w, httpd::Request& r);

  Services& services() { return s_; }
  ConvSessions& convs() { return convs_; }
  PromptBox& prompt() { return prompt_; }

  // The host's size arbiter and its copy of the pinned-machine record.
  doCoChung& coChung() { return coChung_; }
  khoGhimMay& gmGhim() { return gmGhim_; }
  int soNguoiXem(const std::string& key, int change) { return xem_.soNguoiXem(key, change); }
  // The cloud's footer line of the cell views.
  chanDem& chan() { return *chan_; }

  // The leader and member rights check for an agent acting on another
  // conversation than its own; it answers a refusal itself and returns
  // false. Unset (no team supervision in this host): an agent may act only
  // on its own conversation.
  std::function<bool(Services& s, httpd::ResponseWriter& w, const httpd::Request& r, int64_t convID,
                     const QuyenTrenConv& act)>
      chanQuyenDoi;
  // Whether the caller may act on conversation id: the owner's UI, or an
  // agent with its own conversation's key (another conversation through
  // chanQuyenDoi). Answers the refusal itself.
  bool choPhepTrenConv(httpd::ResponseWriter& w, const httpd::Request& r, int64_t id, const QuyenTrenConv& act);

  // The pinned machine's record through the settings edit (nullopt removes it).
  auth::TrangThai ghimGhiCloud(const std::optional<std::string>& raw);
  // (the record's machine, true) when the frame add-on is on and a machine is pinned.
  std::pair<std::string, bool> ghimMayCuaServer();
  // A "resize_claim" message: the size to apply (when du()) and whether the
  // answer is "on".
  KetQuaXuLyGhim xuLyGhim(const std::string& key, uint64_t viewer, const agentspawn::WSMessage& msg,
                          CoTime now = CoClock::now());
  // A "rodivaz_ghim" message. guiLoi sends an error packet (code, text)
  // through the connection's gate.
  void rodivazGhim(const agentspawn::WSMessage& msg, const GuiLoiGoi& guiLoi);
  // The frame add-on is installed and enabled.
  bool rodivazBat();
  // Replaces the add-on switch (tests).
  void datFrameView(FrameView& f) { frame_ = &f; }
  // Runs the frame pump of a connection, or tells the browser frames are
  // unavailable (the cell packets go on).
  void rodivazKhungHoacCu(std::stop_token stop, std::shared_ptr<wsGate> ws, const std::string& id, bool khung,
                          std::shared_ptr<khungKenh> kx);
  // Wheel turns to the agent while it wants the mouse.
  void rodivazCuon(const std::string& id, const agentspawn::WSMessage& m);
  // A jump to the previous or next prompt of the frame view; replies itself.
  void rodivazNhayDai(const std::shared_ptr<wsGate>& ws, const std::string& id, const agentspawn::WSMessage& m);
  // A "rodivaz_co" message (the scroll mode).
  void rodivazCo(const std::string& id, const agentspawn::WSMessage& m);
  // The settings message of a conversation at its current size.
  std::string goiCoTayCua(const std::string& id);
  // Sends each listed conversation's settings message to its frame-view connections.
  void phatCoTay(const std::set<std::string>& ids);
  // At a frame-view connection's start: reloads the pinned machine when due
  // and re-applies sizes when it changed.
  void napGhimKhiMo();
  // Applies the effective size to each listed session, resizing with label.
  void apCoTay(const std::vector<std::string>& keys, const std::string& label);
  // Announcement of the applied sizes to the frame-view connections; unset: none.
  std::function<void(Terminal& t, const std::vector<std::string>& keys)> apCoTayThongBao;

  // A departed viewer's size of session key stops counting at den: the
  // session's size is decided again and applied then (a resize makes the
  // agent redraw every page whole). One wait per session; it moves on to
  // the next departed size when there is one.
  void apLaiCoKhiMaHet(const std::string& key, CoTime den);

  // Runs fn after delay unless the feature stops first.
  void sau(const std::string& name, std::chrono::milliseconds delay, std::function<void()> fn);
  // The once-a-day log line of the terminal engine in use.
  void baoTinhNangNgay(const std::string& ten, const std::string& lyDo);

 private:
  // Joins the delayed tasks that have ended; under mu_.
  void donViecXong();

  Services& s_;
  ConvSessions& convs_;
  PromptBox& prompt_;
  FrameView* frame_;
  doCoChung coChung_;
  khoGhimMay gmGhim_;
  DemNguoiXem xem_;
  std::unique_ptr<chanDem> chan_;

  std::mutex ngayMu_;
  std::map<std::string, std::string> ngay_;

  // Sessions waiting for a departed size to stop counting, with that time.
  void maHet(const std::string& key, CoTime den);
  std::mutex maMu_;
  std::map<std::string, CoTime> choMa_;

  // Tasks of the feature's life.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  struct Viec {
    std::thread t;
    bool xong = false;
  };
  std::list<Viec> viec_;
};

}  // namespace juv::server
