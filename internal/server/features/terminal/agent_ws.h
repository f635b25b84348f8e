// The conversation terminal socket (GET /ws/conv/{id} and /ws/agents/{id}):
// checks the caller, upgrades, waits briefly for the browser's hello,
// chooses a viewing mode, attaches to the session, announces it with
// "ready", starts the pump of its mode, reads the browser's messages until
// the socket ends, and cleans up in a fixed order.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/agentspawn/wsmessage.h"
#include "internal/gotmux/screen.h"
#include "internal/httpd/http.h"
#include "internal/server/core/request_source.h"
#include "internal/server/features/terminal/agent_ws_cells.h"

namespace juv::server {

class Terminal;
struct khungKenh;

// True without an Origin header; else only for an http(s) origin whose
// host, like the request's own, is trusted for slash commands.
bool slashOriginTinCay(const httpd::Request& r);

// One terminal socket as its message handlers see it.
struct AgentWSConn {
  enum class CheDo { kCells, kTermCu, kRaw, kRawLegacy };

  Terminal& t;
  std::string key;
  std::shared_ptr<wsGate> gate;
  CheDo mode = CheDo::kRaw;
  bool snapshot = false;                // raw with an emulator snapshot
  std::shared_ptr<gotmux::Screen> scr;  // cell mode only
  std::atomic<bool> slash{false};       // the browser declared "slash" (read by the prompt path)
  bool rodivazCells = false, rodivazKhung = false, gotmuxNhay = false;
  std::shared_ptr<khungKenh> kx;  // the frame pump's flags and requests
  uint64_t viewer = 0;            // number given by the shared size
  nguonGui nguon;
  bool originTinCay = false;
  std::stop_source stop;  // the request's life: the socket's end stops everything

  AgentWSConn(Terminal& term, std::string k) : t(term), key(std::move(k)) {}
  bool haiCheDoCells() const { return mode == CheDo::kCells || mode == CheDo::kTermCu; }
  // Sends one message through the gate; failures are the caller's to ignore.
  Status gui(const agentspawn::WSMessage& m);
};

// The browser's messages: one row per "type". Messages of other types are
// skipped; each handler checks its own conditions.
using XuLyTinWS = void (*)(AgentWSConn& c, const agentspawn::WSMessage& m);
struct DongTinWS {
  std::string_view type;
  XuLyTinWS fn;
};
// The row for a type, or nullptr.
const DongTinWS* timTinWS(std::string_view type);

// The resize procedure shared by the reader and the early messages.
void doiCoWS(AgentWSConn& c, const agentspawn::WSMessage& m);
// Raw input to the agent; resolve: look for the agent's session id after a line break.
void nhapWS(AgentWSConn& c, const agentspawn::WSMessage& m, bool resolve);

// Limits of the socket.
constexpr size_t kTinWSToiDa = 4 * 1024 * 1024;  // largest message from the browser
constexpr size_t kLegacyCat = 256 * 1024;        // held output sent to a legacy client
constexpr std::chrono::seconds kGhiWSToiDa{10};  // a write to a stalled viewer ends the socket
// kGhiWSToiDa, or JUV_TERM_WS_WRITE_MS (a test knob: slow build trees stretch it).
std::chrono::milliseconds ghiWSToiDa();

}  // namespace juv::server
