// Server-side WebSocket connections taken over from an HTTP request.
// Messages are whole: continuation frames are reassembled before Read returns.
//
// A WebSocket owns its socket and may outlive both the handler that upgraded
// and the server (whose Shutdown still closes it with 1001). Any thread may
// call it: one Read at a time, writes queue behind each other, and Close may
// come from another thread while Read blocks (Read then fails). Pings are
// answered, and the peer's close frame seen, only while a Read is waiting,
// so a handler keeps one reading; while one waits, a peer that sends nothing
// (not even a pong) for the server's keep-alive time is cut. Dropping the object starts a close with
// 1000 and does not wait for it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/http.h"

namespace juv::httpd {

struct WSMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Thread-safe: one write at a time goes out; writers queue behind it.
  virtual Status WriteText(std::string_view data) = 0;
  virtual Status WriteBinary(std::string_view data) = 0;
  // Queues a message behind those already given and returns at once; the
  // write timeout counts from this call. done runs once the write ended
  // (on the connection's I/O thread, never within this call); an error
  // here means the socket is closed and done never runs.
  virtual Status Post(bool binary, std::shared_ptr<const std::string> data, std::function<void(Status)> done) = 0;
  // Blocks for the next whole message; an error once the socket is closed
  // (the close code is in CloseCode()).
  virtual Result<WSMessage> Read() = 0;
  // Runs on the connection's I/O thread for each whole message that arrives
  // while a Read waits, before Read gets it: true when it took the message
  // (Read goes on waiting), false to hand it, as it may have changed it, to
  // Read. Messages thus keep their order. It must never block: the traffic
  // of every WebSocket waits for it.
  virtual void SetReadHook(std::function<bool(WSMessage&)>) {}
  // Hands every message from now on, in order, to onMessage on the
  // connection's I/O thread instead of Read (no longer called), then once
  // the error that ended the connection; onMessage must not wait for this
  // WebSocket. False when this WebSocket cannot: Read stays the way.
  virtual bool ReadEach(std::function<void(Result<WSMessage>)> onMessage) {
    (void)onMessage;
    return false;
  }
  // Sends a close frame with the code and reason (a code that may not be
  // sent becomes 1000; the reason is cut to 123 bytes), then ends the
  // connection once the peer has answered, or after a second without.
  // Returns when the connection has ended (at once on the I/O thread).
  virtual void Close(int code, std::string_view reason) = 0;
  // Largest message accepted by Read (bytes); larger ones close with 1009.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Time a write may take (waiting behind other writers included); one that
  // takes longer ends the connection and fails. 0 (the default): no limit.
  virtual void SetWriteTimeout(std::chrono::milliseconds limit) = 0;
  // Code of the close frame received or sent, 0 while open; 1006 when the
  // connection ended without one.
  virtual int CloseCode() const = 0;
  // The subprotocol the server selected ("" when none).
  virtual std::string Subprotocol() const = 0;
};

struct UpgradeOptions {
  // Skip the Origin check of the accept (the caller has applied its own rule).
  bool skipOriginCheck = false;
  // Origin hosts accepted besides the request's own Host (exact, any case).
  std::vector<std::string> originPatterns;
  // Picks the subprotocol to select from those the client offered, "" for none.
  std::function<std::string(const std::vector<std::string>& offered)> selectSubprotocol;
  // Extra headers for the 101 answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

// True when the request asks to upgrade to a WebSocket (GET, Connection:
// upgrade, Upgrade: websocket, a key and version 13).
bool IsWebSocketUpgrade(const Request& r);

// Completes the handshake and takes the connection over from the HTTP server.
// On refusal (not an upgrade: 400 / 426; Origin not accepted: 403) the reply
// has been written and an error is returned.
Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& opts);

// Between the HTTP transport and the WebSocket code, which are compiled
// apart (each wire translation unit is slow to build). Not for handlers.
namespace wsconn {

// The live WebSockets of one server, so that its Shutdown can end them.
class Group;
std::shared_ptr<Group> NewGroup();
// Starts a close 1001 "going away" on every member, and on any that joins later.
void CloseAll(Group& g);
// Waits until every member has ended; at the deadline the rest are cut off.
// True when none was left over.
bool WaitEnded(Group& g, std::chrono::steady_clock::time_point deadline);

// Hands the memory the allocator holds free back to the system a moment
// from now, once however often it is asked before then.
void TrimSoon();

// A connection taken away from the HTTP server.
struct Taken {
  int fd = -1;                   // the socket, now owned by the taker
  std::string buffered;          // bytes received after the request head
  std::shared_ptr<Group> group;  // the server's live WebSockets
  std::shared_ptr<void> slot;    // the connection's place under the server's cap
  // A peer silent this long is cut (pinged at half of it) while a Read
  // waits; 0: never.
  std::chrono::milliseconds keepAlive{0};
};
// Implemented by the transport: detaches the connection under w (following
// Unwrap()) from the HTTP server, which will not touch it again. Fails when w
// is no connection's writer or the reply has begun.
Result<Taken> TakeConnection(ResponseWriter& w);

}  // namespace wsconn

}  // namespace juv::httpd
