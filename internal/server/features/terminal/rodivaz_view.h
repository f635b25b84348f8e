// The frame view of a conversation terminal (the "rodivaz" add-on): the frame
// pump that sends long frames of the Node emulator beside the cell packets,
// its history requests and new-output notices, the wheel, the prompt jumps
// of both screen sources, and the per-conversation view settings with the
// connections that show them.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/wsmessage.h"
#include "internal/base/result.h"
#include "internal/gotmux/chan.h"
#include "internal/gotmux/screen.h"
#include "internal/xv/goi.h"
#include "internal/xv/xv.h"

namespace juv::rodivaz {
class Session;
}

namespace juv::server {

class wsGate;
class chanDem;

inline constexpr const char* kLyDoKhungCu = "Rodivaz cần cập nhật app/plugin (khung dài)";
inline constexpr int64_t kSongMacDinh = 500;  // history lines above the live screen
inline constexpr int kXinToiDa = 2000;        // lines sent for one history request

// One terminal connection's side of the frame pump.
struct khungKenh {
  std::atomic<bool> bat{false};
  std::atomic<bool> chuot{false};
  gotmux::Chan<agentspawn::WSMessage> xin{4};
  gotmux::Chan<gotmux::Unit> thuc{1};  // wakes the pump
  // Queues a request without waiting; a full queue loses its oldest.
  void dua(const agentspawn::WSMessage& m);
};

// The state of one frame pump.
struct khungPump {
  std::function<Result<xv::KhungDai>(int64_t from, int count)> g;
  std::function<void(const std::string&)> ghi;  // else the connection
  std::shared_ptr<wsGate> ws;
  std::string id;
  chanDem* chan = nullptr;
  khungKenh* kx = nullptr;
  xv::ChuKy ck;
  int64_t seq = 0;
  int64_t nSong = kSongMacDinh;
  bool cu = false;
  struct {
    std::string the;
    int64_t goc = 0, song = 0;
  } moi;
  std::chrono::steady_clock::time_point moiT{};

  void song();
  void xinKhung(const agentspawn::WSMessage& m);
  std::chrono::milliseconds baoMoi();
  void gui(xv::Goi g);

 private:
  void veSong();
  void viet(const std::string& pkt);
};

// The footer line laid over the frame's last line when that line is the bottom.
xv::KhungDai chanKhung(chanDem* chan, const std::string& id, const xv::KhungDai& k);
xv::KhungDai chanKhung(chanDem* chan, const std::string& id, xv::KhungDai&& k);

// Runs the frame pump of a connection on session sess until stop, the end
// of the screen or of the context. ghi, when set, takes the packets instead
// of the connection (the socket handler leaves it unset).
void rodivazKhungPump(std::stop_token stop, std::shared_ptr<wsGate> ws, const std::string& id,
                      std::shared_ptr<rodivaz::Session> sess, chanDem* chan, khungKenh& kx,
                      std::function<void(const std::string&)> ghi = {});

// --- prompt jumps ---------------------------------------------------------------

std::string noiO(const gotmux::Row& row);
// The landmark before (forward false) or after tu among the lines that start
// at absolute line first; -1 when none.
int64_t chonMoc(const std::vector<std::string>& lines, int64_t first, int64_t tu, bool forward);
// The jump in a cell screen: (found, line).
std::pair<bool, int64_t> gotmuxNhay(gotmux::Screen& scr, int64_t tu, bool forward);
// {"dong","text","tim","type":"gotmux_nhay"} and the frame view's reply with "the".
std::string goiNhayCell(int64_t dong, const std::string& text);
std::string goiNhayKhung(int64_t dong, const std::string& text, const std::string& the);

// --- view settings ---------------------------------------------------------------

class khoCoTay {
 public:
  explicit khoCoTay(std::string path = "") : path_(std::move(path)) {}
  bool Cung(const std::string& conv);
  Status DatCuon(const std::string& conv, bool fixed);

 private:
  std::string duong() const;
  void napNeu();
  Status ghi();

  std::mutex mu_;
  std::map<std::string, std::string> m_;  // conversation → "cuon"
  std::string path_;
  bool nap_ = false;
  bool hong_ = false;  // the file could not be read: kept aside before the next save
};

// The host's store ("rodivaz-co.json" in the configuration directory).
khoCoTay& gmCo();

struct xemRodivaz {
  std::stop_token ctx;
  std::shared_ptr<wsGate> ws;
};
// Registers a connection of conversation id; the function returned removes it.
std::function<void()> dangKyXemRodivaz(const std::string& id, std::stop_token ctx, std::shared_ptr<wsGate> ws);
std::vector<xemRodivaz> xemCua(const std::string& id);
std::vector<std::string> chatCoXemRodivaz();

// The settings message: {"ap":{cols,rows},"cuon","ghim","nhay":true,"type":"rodivaz_co"}.
// ghimJSON is the pinned-machine record as JSON text, "null" when none.
std::string goiCoTay(const std::string& id, uint16_t cols, uint16_t rows, const std::string& ghimJSON);

}  // namespace juv::server
