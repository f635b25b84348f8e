// The relay's WebSocket client (ws:// and wss://, HTTP/1.1 only), seen as
// one ordered byte stream carried in binary messages.
#pragma once
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/relay/yamux.h"

namespace juv::relay {

struct DialOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{20000};   // dial and upgrade together
  std::chrono::milliseconds writeTimeout{0};  // one message; 0: none
};

// An answer that refused the upgrade.
struct DialRefusal {
  int status = 0;    // 0: no HTTP answer
  std::string body;  // at most 2048 bytes
};

class WSConn : public yamux::Duct {
 public:
  // Closes with the code and reason, then ends the connection.
  virtual void CloseWith(int code, const std::string& reason) = 0;
};

// Dials url; the stop token aborts the dial. On failure refusal (when given)
// receives the HTTP answer, if one came.
Result<std::unique_ptr<WSConn>> DialWS(const std::string& url, const DialOptions& o, std::stop_token stop,
                                       DialRefusal* refusal = nullptr);

}  // namespace juv::relay
