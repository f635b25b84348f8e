// The cell form of a conversation's terminal view: the packets that carry
// screen cells to the browser, the write gate that keeps raw output and raw
// screen dumps away from a connection that receives cells, and the two pumps
// that push cell packets (one per cell source).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agentspawn/manager.h"
#include "internal/base/result.h"
#include "internal/gotmux/screen.h"
#include "internal/httpd/websocket.h"

namespace juv::server {

class chanDem;

// Every write to the browser from the socket's own code passes here.
class wsGate {
 public:
  wsGate(std::shared_ptr<httpd::WebSocket> conn, std::shared_ptr<gotmux::Screen> scr)
      : Conn(std::move(conn)), scr_(std::move(scr)) {}

  // A text message (binary: a binary one). Raw output is drawn into the
  // screen (or handed to the injector) instead of being sent; raw screen
  // dumps are dropped. Kept messages give no error.
  Status Write(std::string_view msg, bool binary = false);

  std::shared_ptr<gotmux::Screen> scr() const;
  void boManHinh();  // the connection gets raw output after all
  void datChen(std::function<void(std::string_view)> chen);

  uint64_t chan() const { return chan_.load(); }
  uint64_t snapDrp() const { return snapDrp_.load(); }

  const std::shared_ptr<httpd::WebSocket> Conn;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<gotmux::Screen> scr_;
  std::function<void(std::string_view)> chen_;
  std::atomic<uint64_t> chan_{0};
  std::atomic<uint64_t> snapDrp_{0};
};

// The "type" of a packet: read from its first bytes when it starts with
// {"type":" (no parse), else parsed; "" when it has none.
std::string loaiGoi(std::string_view msg);

// A "screen_cells" packet of the snapshot within 512 KiB (detail dropped first).
std::string cellsPacket(const gotmux::Snapshot& s);
// A "history_cells" packet and the number of lines it holds.
std::pair<std::string, int> FitHistoryPacket(const gotmux::HistoryChunk& h);
// {"code","proto":1,"text","type":"error"}.
std::string errorPacket(const std::string& code, const std::string& text);
// The close reason of a failed attach; "" for success.
std::string attachCloseReason(const Status& st);

// Limits of the packets.
constexpr size_t kCellsMax = 524288;
constexpr size_t kHistoryMax = 524288 - 64;

// Pushes cell packets of a cell screen after each change (coalesced), its
// OSC 777 notices and the footer line, until stop, a failed write or the
// end of the screen.
void gotmuxPump(std::stop_token stop, std::shared_ptr<wsGate> gate, const std::string& key,
                std::shared_ptr<gotmux::Screen> scr, chanDem& footer);
// Polls the in-process emulator every 500 ms and sends a packet when the
// picture changed (seq 1, 2, … per connection), until stop or a failed write.
void termCuPump(std::stop_token stop, std::shared_ptr<wsGate> gate, const std::string& key, agentspawn::Manager& m);

}  // namespace juv::server
