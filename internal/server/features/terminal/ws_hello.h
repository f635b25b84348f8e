// The hello wait of the conversation socket: a new browser names the screen
// formats it understands in its first message; an old one never does and may
// send input first. The wait keeps those early messages, in order, and hands
// back a read still under way so the caller never runs two readers at once.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/agentspawn/wsmessage.h"
#include "internal/base/result.h"
#include "internal/gotmux/chan.h"
#include "internal/httpd/websocket.h"

namespace juv::server {

// Anything that gives one whole message per call.
class wsDoc {
 public:
  virtual ~wsDoc() = default;
  virtual Result<httpd::WSMessage> Read() = 0;
};

// The result of one read; the queue has room for exactly one.
using wsRead = Result<httpd::WSMessage>;
using wsReadQueue = gotmux::Chan<wsRead>;

struct HelloKetQua {
  std::vector<std::string> caps;             // empty when no announcement came
  std::vector<agentspawn::WSMessage> early;  // well-formed messages before it
  std::shared_ptr<wsReadQueue> pending;      // a read still outstanding, else null
};

// Waits up to limit (or until stop) for a "hello" or any message with caps.
// reader must stay alive until a returned pending read has finished.
HelloKetQua choHelloCaps(std::stop_token stop, std::shared_ptr<wsDoc> reader, std::chrono::milliseconds limit);

}  // namespace juv::server
